#pragma once

// The real serial line: the dosimeter's USB-serial converter driven through libftdi1 (over
// libusb), behind the D2XX-shaped calls of ftd2xx.h.
//
// Handles are tokens from a registry of the devices this backend holds open; a handle that was
// closed, or never opened, answers FT_INVALID_HANDLE, and a device that vanished from the bus
// answers FT_IO_ERROR, never a crash. While a device is open a receiver thread reads the
// converter without pause into a queue of this backend, as the maker's driver does (libftdi
// has no queue of its own); FT_GetQueueStatus and FT_Read only look at that queue, so they
// never wait for more than what has arrived.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftd2xx.h"

namespace platform::d2xx {

// Keeps reading the converter's bulk input while the device is open. The converter holds only a
// few hundred received bytes and the line has no flow control, so a host that read only when
// asked would lose what arrives while the device link sleeps between polls (0.1 s at 460800
// baud is more than 4 KB).
class FtdiReceiver {
public:
    // One bulk read of at most `size` bytes: a libusb result, with the bytes got in
    // `*transferred` (a time-out may bring some too). Each packet of the converter begins with
    // two status bytes.
    using BulkRead = std::function<int(unsigned char* data, int size, int* transferred)>;

    FtdiReceiver(BulkRead read, int packetSize);
    ~FtdiReceiver();
    FtdiReceiver(const FtdiReceiver&) = delete;
    FtdiReceiver& operator=(const FtdiReceiver&) = delete;

    // Returns once no bulk read runs any more.
    void stop();
    // The bytes waiting; after the line broke, its status (and nothing more is read).
    FT_STATUS queueStatus(DWORD* count);
    // Moves at most `size` of the bytes waiting into `data`.
    FT_STATUS take(unsigned char* data, DWORD size, DWORD* got);
    // Drops what has arrived, also what a bulk read that is still under way brings.
    void purge();

private:
    void run();

    BulkRead read_;
    int packetSize_;
    std::mutex mutex_;
    std::string received_;
    FT_STATUS broken_ = FT_OK;
    std::uint64_t purges_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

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
