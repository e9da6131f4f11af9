#pragma once
// The modal message dialog: a real Qt dialog with the kind's title and icon,
// the message word-wrapped at most half the primary screen's width, and the
// requested buttons; centred on the primary screen. The caller waits until it
// is closed.

#include <initializer_list>

#include "rtl/sysutils.h"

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
// accepted and not used: there is no help.
TModalResult MessageDlg(const AnsiString& message, TMsgDlgType type, TMsgDlgButtons buttons,
                        int helpContext);

}  // namespace vcl
