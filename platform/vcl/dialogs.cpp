/*
 * Builds a modal message box from plain Qt widgets, runs it and returns the result code it was
 * closed with. MessageDlg stacks an icon and text row, a button row and, when there are details, a
 * hidden area below them. Each requested button ends the dialog through done() with its own
 * result, while Escape and the close button arrive through reject(), which uses the cancel result
 * that MessageDlg sets before exec(). The widgets start without a parent and pass to the dialog as
 * their layouts are attached, so they are destroyed with it.
 */
#include "vcl/dialogs.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "vcl/controls.h"
#include "vcl/qtext.h"

namespace vcl {

namespace {

QString TitleOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QStringLiteral("Warning");
    case mtError:
      return QStringLiteral("Error");
    case mtInformation:
      return QStringLiteral("Information");
    case mtConfirmation:
      return QStringLiteral("Confirm");
    case mtCustom:
      break;
  }
  // A custom box has no title of its own and takes the application's name.
  return QApplication::applicationName();
}

QStyle::StandardPixmap IconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QStyle::SP_MessageBoxWarning;
    case mtError:
      return QStyle::SP_MessageBoxCritical;
    case mtInformation:
      return QStyle::SP_MessageBoxInformation;
    case mtConfirmation:
      return QStyle::SP_MessageBoxQuestion;
    case mtCustom:
      break;
  }
  // Only a filler for mtCustom: MessageDlg adds no icon label for that type, so this value is not
  // drawn.
  return QStyle::SP_CustomBase;
}

struct ButtonSpec {
  TMsgDlgBtn button;
  const char* text;
  TModalResult result;
};

// Buttons appear in this table's order, whatever order the caller listed them in, and one listed
// twice appears once: {mbCancel, mbYes} shows Yes, then Cancel.
constexpr ButtonSpec kButtons[] = {
    {mbYes, "&Yes", mrYes}, {mbNo, "&No", mrNo}, {mbOK, "OK", mrOk}, {mbCancel, "Cancel", mrCancel}};

bool Has(const std::vector<TMsgDlgBtn>& buttons, TMsgDlgBtn button) {
  return std::find(buttons.begin(), buttons.end(), button) != buttons.end();
}

// Escape and the close button finish the dialog as the cancel button would.
class MessageDialog : public QDialog {
 public:
  using QDialog::QDialog;
  TModalResult cancelResult = mrCancel;

  void reject() override { done(cancelResult); }

 protected:
  // Centres the outer frame, which is known only once the window is shown.
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    CentreOnPrimaryScreen(*this);
  }
};

// The details behind a "Show Details..." button, as Qt's message box has them:
// a line, then the text read-only in a box 100 pixels high, hidden until the
// button is pressed. The button is never the default, so Enter still presses
// the default button.
QWidget* AddDetails(QDialog& dialog, QHBoxLayout& row, const AnsiString& details) {
  auto* area = new QWidget;
  area->setObjectName(QStringLiteral("detailsArea"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(QMargins());
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  auto* text = new QPlainTextEdit(ToQString(details));
  text->setObjectName(QStringLiteral("details"));
  text->setReadOnly(true);
  text->setFixedHeight(100);
  text->setFocusPolicy(Qt::NoFocus);  // as Qt's: selected and copied with the mouse
  column->addWidget(text);
  area->hide();

  const QString show = QMessageBox::tr("Show Details...");
  const QString hide = QMessageBox::tr("Hide Details...");
  auto* button = new QPushButton(show);
  button->setObjectName(QStringLiteral("Details"));
  button->setAutoDefault(false);
  // The label is chosen from the state after the toggle, so it names what the next press will do.
  QObject::connect(button, &QPushButton::clicked, &dialog, [area, button, show, hide] {
    area->setVisible(!area->isVisible());
    button->setText(area->isVisible() ? hide : show);
  });
  row.addWidget(button);
  // The button is already in the row, but the area has no parent yet: the caller must add it to
  // the dialog's layout.
  return area;
}

}  // namespace

TModalResult MessageDlg(const AnsiString& message, TMsgDlgType type, TMsgDlgButtons requested, int /*helpContext*/,
                        const AnsiString& details) {
  std::vector<TMsgDlgBtn> buttons(requested);
  if (buttons.empty()) buttons.push_back(mbOK);
  MessageDialog dialog;
  dialog.setObjectName(QStringLiteral("MessageDlg"));
  dialog.setWindowTitle(TitleOf(type));
  dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 800, 600);

  auto* body = new QHBoxLayout;
  body->setSpacing(12);
  if (type != mtCustom) {
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("icon"));
    const int size = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
    icon->setPixmap(dialog.style()->standardIcon(IconOf(type), nullptr, &dialog).pixmap(size, size));
    body->addWidget(icon, 0, Qt::AlignTop);
  }
  auto* text = new QLabel(ToQString(message));
  text->setObjectName(QStringLiteral("message"));
  // Without this QLabel guesses the format, and a message that looks like markup would be rendered
  // instead of shown as written.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setMaximumWidth(area.width() / 2);
  // Wrap only what does not fit on one line of at most half the screen; a
  // text of several lines is as wide as its widest.
  int widest = 0;
  for (const QString& line : text->text().split(QLatin1Char('\n')))
    widest = std::max(widest, text->fontMetrics().horizontalAdvance(line));
  // On a screen 1920 wide the limit is 960: a widest line of 300 gives a minimum of 301 and stays
  // on one line, while one of 2000 gives 960 and wraps.
  text->setMinimumWidth(std::min(widest + 1, area.width() / 2));
  body->addWidget(text, 1);

  auto* row = new QHBoxLayout;
  row->addStretch();
  const TMsgDlgBtn defaultButton = Has(buttons, mbOK) || !Has(buttons, mbYes) ? mbOK : mbYes;
  // With {mbYes, mbNo} the default is Yes, but Escape returns mrNo; adding mbCancel makes Escape
  // return mrCancel.
  dialog.cancelResult = Has(buttons, mbCancel) ? mrCancel : Has(buttons, mbNo) ? mrNo : mrOk;
  for (const ButtonSpec& entry : kButtons) {
    if (!Has(buttons, entry.button)) continue;
    auto* button = new QPushButton(QString::fromLatin1(entry.text));
    button->setObjectName(QString::fromLatin1(entry.text).remove(QLatin1Char('&')));
    const TModalResult result = entry.result;
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, result] { dialog.done(result); });
    if (entry.button == defaultButton) {
      button->setDefault(true);
      button->setFocus();
    }
    row->addWidget(button);
  }
  QWidget* detailsArea = details.empty() ? nullptr : AddDetails(dialog, *row, details);
  row->addStretch();

  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(body);
  layout->addLayout(row);
  if (detailsArea != nullptr) layout->addWidget(detailsArea);
  // Ties the dialog's size to the layout's size hint: the user cannot resize it, and it grows or
  // shrinks as the details area is shown or hidden.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  dialog.adjustSize();
  return dialog.exec();
}

}  // namespace vcl
