#include "vcl/dialogs.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "vcl/qtext.h"
#include "vcl/controls.h"

namespace vcl {

namespace {

QString TitleOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return QStringLiteral("Warning");
    case mtError: return QStringLiteral("Error");
    case mtInformation: return QStringLiteral("Information");
    case mtConfirmation: return QStringLiteral("Confirm");
    case mtCustom: break;
  }
  return QApplication::applicationName();
}

QStyle::StandardPixmap IconOf(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return QStyle::SP_MessageBoxWarning;
    case mtError: return QStyle::SP_MessageBoxCritical;
    case mtInformation: return QStyle::SP_MessageBoxInformation;
    case mtConfirmation: return QStyle::SP_MessageBoxQuestion;
    case mtCustom: break;
  }
  return QStyle::SP_CustomBase;
}

struct ButtonSpec {
  TMsgDlgBtn button;
  const char* text;
  TModalResult result;
};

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

}  // namespace

TModalResult MessageDlg(const AnsiString& message, TMsgDlgType type, TMsgDlgButtons requested,
                        int /*helpContext*/) {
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
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setMaximumWidth(area.width() / 2);
  // Wrap only what does not fit on one line of at most half the screen; a
  // text of several lines is as wide as its widest.
  int widest = 0;
  for (const QString& line : text->text().split(QLatin1Char('\n')))
    widest = std::max(widest, text->fontMetrics().horizontalAdvance(line));
  text->setMinimumWidth(std::min(widest + 1, area.width() / 2));
  body->addWidget(text, 1);

  auto* row = new QHBoxLayout;
  row->addStretch();
  const TMsgDlgBtn defaultButton = Has(buttons, mbOK) || !Has(buttons, mbYes) ? mbOK : mbYes;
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
  row->addStretch();

  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(body);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  dialog.adjustSize();
  return dialog.exec();
}

}  // namespace vcl
