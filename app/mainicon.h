#pragma once
// The program's icon, MAINICON: one 32 x 32 picture in 16 colours.

class QIcon;

QIcon MainIcon();
