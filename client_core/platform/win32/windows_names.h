// Which file names from the host the Windows layer takes. Windows gives
// some names a meaning of their own that reaches beyond the folder the
// client runs in; those are refused. Plain code, so that it builds and is
// tested on any platform.
#pragma once

// False for a name that Windows would not take as a file below the current
// folder:
// - a separator (/ or \) at the start: the root of the drive, a UNC name
//   (\\server\share), a device name (\\.\COM1, \\?\C:);
// - a ':' anywhere: a drive (X:, X:\, X:..) or an alternate data stream
//   (x.txt:evil, x.txt::$DATA);
// - a ".." component;
// - a component that ends in a dot or a space, "." alone excepted: Windows
//   drops those, so that x.txt. opens x.txt;
// - a component whose part before its first dot, trailing spaces dropped,
//   names a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 and
//   LPT1 to LPT9 in any case, and COM and LPT with a superscript 1, 2 or 3
//   as code page 1252 has them (0xB9 0xB2 0xB3), as 850 has them (0xFB
//   0xFD 0xFC; 437 has 0xFD), or in UTF-8.
bool windows_name_allowed(const char* name);
