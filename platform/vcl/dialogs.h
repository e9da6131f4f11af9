#pragma once
// The modal message dialog: a real Qt dialog with the kind's title and icon,
// the message word-wrapped at most half the primary screen's width, and the
// requested buttons; centred on the primary screen. The caller waits until it
// is closed. Details, when given, are kept out of the message: a "Show
// Details..." button after the requested ones shows them read-only below, as
// Qt's message box does; without details there is no such button.

#include <initializer_list>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace vcl {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel };
using TMsgDlgButtons = std::initializer_list<TMsgDlgBtn>;

// The results: which button closed the dialog.
using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;

// The first of OK and Yes is the default button; Cancel, else No, else OK is
// the cancel button, which Escape and the close button press. helpContext is
// accepted and not used: there is no help. The details button is neither
// default nor cancel.
TModalResult MessageDlg(const AnsiString& message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                        const AnsiString& details = AnsiString());

}  // namespace vcl
