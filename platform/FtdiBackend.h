#pragma once

// The real serial line: the dosimeter's USB-serial converter driven through libftdi1 (over
// libusb), behind the D2XX-shaped calls of ftd2xx.h.
//
// Handles are tokens from a registry of the devices this backend holds open; a handle that was
// closed, or never opened, answers FT_INVALID_HANDLE, and a device that vanished from the bus
// answers FT_IO_ERROR, never a crash. Reads never wait for more than what has arrived: the
// converter delivers what it has within its latency timer, and FT_GetQueueStatus reads that
// into a buffer of this backend (libftdi has no queue status of its own).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ftd2xx.h"

namespace platform::d2xx {

class FtdiBackend : public Backend {
public:
    FtdiBackend();
    ~FtdiBackend() override;
    FtdiBackend(const FtdiBackend&) = delete;
    FtdiBackend& operator=(const FtdiBackend&) = delete;

    FT_STATUS setVIDPID(DWORD vid, DWORD pid) override;
    FT_STATUS createDeviceInfoList(LPDWORD numDevs) override;
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) override;
    FT_STATUS open(int deviceNumber, FT_HANDLE* handle) override;
    FT_STATUS close(FT_HANDLE handle) override;
    FT_STATUS purge(FT_HANDLE handle, ULONG mask) override;
    FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) override;
    FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) override;
    FT_STATUS setBaudRate(FT_HANDLE handle, ULONG baudRate) override;
    FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) override;
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                     UCHAR parity) override;
    FT_STATUS write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                    LPDWORD bytesWritten) override;
    FT_STATUS read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                   LPDWORD bytesReturned) override;
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) override;

    // The D2XX status for a libftdi result of an open (ftdi_usb_open_*) or of a transfer.
    static FT_STATUS statusForOpen(int ftdiResult);
    static FT_STATUS statusForTransfer(int ftdiResult);

private:
    struct Device;
    std::shared_ptr<Device> find(FT_HANDLE handle);

    std::mutex mutex_;
    DWORD vid_ = 0x0403;
    DWORD pid_ = 0x6001;  // the vendor's usual product until FT_SetVIDPID names ours
    std::vector<FT_DEVICE_LIST_INFO_NODE> list_;
    std::map<std::uintptr_t, std::shared_ptr<Device>> open_;
    std::uintptr_t nextHandle_ = 0x7F7100;
};

}  // namespace platform::d2xx
