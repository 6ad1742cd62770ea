// HID enumeration and queries. Placeholder: presents an empty HID class.
#include "os/linux/platform.h"

static const GUID kHidGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

void HidD_GetHidGuid(LPGUID guid) {
    *guid = kHidGuid;
}

HDEVINFO SetupDiGetClassDevsW(const GUID*, const WCHAR*, HWND, DWORD) {
    static int emptySet;
    SetLastError(ERROR_SUCCESS);
    return &emptySet;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                 PSP_DEVICE_INTERFACE_DATA) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, DWORD*,
                                      PSP_DEVINFO_DATA) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) {
    return TRUE;
}

BOOLEAN HidD_GetAttributes(HANDLE, PHIDD_ATTRIBUTES) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
BOOLEAN HidD_SetNumInputBuffers(HANDLE, ULONG) { return TRUE; }
BOOLEAN HidD_GetManufacturerString(HANDLE, void*, ULONG) { return FALSE; }
BOOLEAN HidD_GetProductString(HANDLE, void*, ULONG) { return FALSE; }
BOOLEAN HidD_GetSerialNumberString(HANDLE, void*, ULONG) { return FALSE; }
BOOLEAN HidD_GetPreparsedData(HANDLE, PHIDP_PREPARSED_DATA*) { return FALSE; }
