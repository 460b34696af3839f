#pragma once

// Our own declarations of the serial driver functions the device link calls, shaped like the
// converter maker's D2XX library. The calls go to a replaceable backend: the real line over
// libftdi1 unless another is installed (the emulated dosimeter, see EmulationSelector.h).
#include <cstdint>
#include <memory>

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using LPVOID = void*;
using LPDWORD = DWORD*;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_OTHER_ERROR = 18,
};

enum : ULONG { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };
enum : USHORT { FT_FLOW_NONE = 0x0000 };
enum : UCHAR { FT_BITS_7 = 7, FT_BITS_8 = 8 };
enum : UCHAR { FT_STOP_BITS_1 = 0, FT_STOP_BITS_2 = 2 };
enum : UCHAR { FT_PARITY_NONE = 0, FT_PARITY_ODD = 1, FT_PARITY_EVEN = 2 };

struct FT_DEVICE_LIST_INFO_NODE {
    ULONG Flags;
    ULONG Type;
    ULONG ID;  // vendor ID in the high 16 bits, product ID in the low 16 bits
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;  // non-null while this process holds the device open
};

FT_STATUS FT_SetVIDPID(DWORD vid, DWORD pid);
FT_STATUS FT_CreateDeviceInfoList(LPDWORD numDevs);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR timerMs);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                    UCHAR parity);
FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten);
FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes);

namespace platform::d2xx {

// One implementation of the fourteen functions above.
class Backend {
public:
    virtual ~Backend() = default;
    virtual FT_STATUS setVIDPID(DWORD vid, DWORD pid) = 0;
    virtual FT_STATUS createDeviceInfoList(LPDWORD numDevs) = 0;
    virtual FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) = 0;
    virtual FT_STATUS open(int deviceNumber, FT_HANDLE* handle) = 0;
    virtual FT_STATUS close(FT_HANDLE handle) = 0;
    virtual FT_STATUS purge(FT_HANDLE handle, ULONG mask) = 0;
    virtual FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon,
                                     UCHAR xoff) = 0;
    virtual FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) = 0;
    virtual FT_STATUS setBaudRate(FT_HANDLE handle, ULONG baudRate) = 0;
    virtual FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) = 0;
    virtual FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                             UCHAR parity) = 0;
    virtual FT_STATUS write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                            LPDWORD bytesWritten) = 0;
    virtual FT_STATUS read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                           LPDWORD bytesReturned) = 0;
    virtual FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) = 0;
};

// The backend in use: the installed one, otherwise the real line.
Backend& backend();
// Installs a backend (nullptr: back to the default). The caller keeps ownership.
void setBackend(Backend* backend);

}  // namespace platform::d2xx
