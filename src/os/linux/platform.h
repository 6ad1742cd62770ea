// Internals shared by the Linux implementation of the platform calls.
//
// The contract, one call family a line (everything else follows Windows):
//   SetupDi*, HidD_GetHidGuid   libudev, subsystem "hidraw", taken once when the set
//                               is made, ordered by node number; path = /dev/hidrawN
//   CreateFileW                 a handle over an fd that keeps the path it was opened
//                               from; access 0 = O_PATH, GENERIC_WRITE = O_WRONLY,
//                               GENERIC_READ = O_RDONLY. Facts about a handle's device
//                               come from that path (the hidraw device named like the
//                               node, whose DEVNAME is the path), never from fstat(2)
//   HidD_GetAttributes          HID_ID of the parent hid device; bcdDevice of the usb device
//                               (0 without one); Size must be sizeof(HIDD_ATTRIBUTES)
//   HidD_Get*String             usb device's manufacturer/product/serial (serial falls
//                               back to HID_UNIQ), UTF-16, at most 126 units, bounded by
//                               the caller's buffer
//   HidD_GetPreparsedData, HidP_*  our report-descriptor parser
//   HidD_SetNumInputBuffers     accepted, no effect
//   WriteFile, CloseHandle      write(2) of the whole report, close(2)
//   FormatMessageA              strerror(3) of the errno behind the last error, else
//                               of the errno a code stands for
//   Sleep, GetTickCount         nanosleep, CLOCK_BOOTTIME milliseconds as 32 bits
//   timeBeginPeriod             no effect
//   CreateMutexW                a lock file named after the mutex in $XDG_RUNTIME_DIR
//                               (else /tmp, with the user id), held with a shared
//                               flock; "already exists" while another holder has it
//   SHGetFolderPathW            XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents;
//                               fails without an absolute $HOME
//   GetFileAttributesW, CreateDirectoryW  stat(2), mkdir(2)
//   mbstowcs                    8-bit text is Latin-1: each byte one code unit
//   wsprintfW                   our own formatting of the few formats used
// Paths given as wide text use Windows separators: backslashes become slashes.
#pragma once

#include <string>

#include "os/win32.h"

namespace kvlinux {

enum class HandleKind { File, Mutex };

// What a HANDLE points to on Linux.
struct Handle {
    HandleKind kind;
    int fd;
    std::string path;  // where it was opened from: device facts come from here
};

// A new handle of the kind over open(pathOf(name), flags); null with the
// last error set when the name is empty or the open fails.
Handle* OpenHandle(HandleKind kind, std::string (*pathOf)(const WCHAR*), const WCHAR* name,
                   int flags);

// The handle behind a HANDLE, or null for null, invalid or foreign handles.
Handle* FromHandle(HANDLE handle, HandleKind kind);

// A path given as wide text, in UTF-8 with Windows separators turned to slashes.
std::string PathFromWide(const WCHAR* path);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
WideString Utf8ToWide(const std::string& text);

// Maps errno to a Windows error code and records it as the last error.
void SetLastErrorFromErrno(int error);

}  // namespace kvlinux
