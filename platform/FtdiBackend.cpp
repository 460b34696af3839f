#include "FtdiBackend.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Log.h"

namespace platform::d2xx {

namespace {

// The converter answers a bulk read within its latency timer (2 ms) even when it has nothing,
// so this limit is reached only by a converter that has stopped answering; it bounds how long
// closing a device waits for the receiver.
constexpr int kReadPollTimeoutMs = 100;
constexpr int kChunk = 4096;  // a multiple of every packet size (64, 512)

std::string ftdiText(ftdi_context* ctx) {
    const char* text = ctx ? ftdi_get_error_string(ctx) : nullptr;
    return text ? text : "unknown libftdi error";
}

// One libftdi context, released with it.
struct ContextDeleter {
    void operator()(ftdi_context* ctx) const {
        if (ctx) ftdi_free(ctx);
    }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

Context newContext() {
    Context ctx(ftdi_new());
    if (!ctx) TRLogError("libftdi: cannot create a context (libusb unavailable?)");
    return ctx;
}

// Bytes of one bulk read without the two status bytes that begin each packet.
void appendPayload(const unsigned char* data, int length, int packetSize, std::string& out) {
    for (int at = 0; at < length; at += packetSize) {
        const int packet = std::min(packetSize, length - at);
        if (packet > 2)
            out.append(reinterpret_cast<const char*>(data + at + 2),
                       static_cast<std::size_t>(packet - 2));
    }
}

}  // namespace

FtdiReceiver::FtdiReceiver(BulkRead read, int packetSize)
    : read_(std::move(read)), packetSize_(packetSize > 2 ? packetSize : 64) {
    thread_ = std::thread([this] { run(); });
}

FtdiReceiver::~FtdiReceiver() {
    stop();
}

void FtdiReceiver::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void FtdiReceiver::run() {
    std::vector<unsigned char> chunk(kChunk);
    while (!stopping_) {
        std::uint64_t purges = 0;
        {
            std::lock_guard lock(mutex_);
            purges = purges_;
        }
        int got = 0;
        const int rc = read_(chunk.data(), kChunk, &got);
        {
            std::lock_guard lock(mutex_);
            // Bytes of a read that a purge overtook arrived before the purge.
            if (purges == purges_ && got > 0)
                appendPayload(chunk.data(), std::min(got, kChunk), packetSize_, received_);
            if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT ||
                rc == LIBUSB_ERROR_INTERRUPTED)
                continue;
            broken_ = FtdiBackend::statusForTransfer(rc);
        }
        TRLogWarn("libftdi read: %s", libusb_error_name(rc));
        return;
    }
}

FT_STATUS FtdiReceiver::queueStatus(DWORD* count) {
    std::lock_guard lock(mutex_);
    *count = 0;
    if (broken_ != FT_OK) return broken_;
    *count = static_cast<DWORD>(received_.size());
    return FT_OK;
}

FT_STATUS FtdiReceiver::take(unsigned char* data, DWORD size, DWORD* got) {
    std::lock_guard lock(mutex_);
    *got = 0;
    if (broken_ != FT_OK) return broken_;
    const auto n = std::min<std::size_t>(size, received_.size());
    std::memcpy(data, received_.data(), n);
    received_.erase(0, n);
    *got = static_cast<DWORD>(n);
    return FT_OK;
}

void FtdiReceiver::purge() {
    std::lock_guard lock(mutex_);
    ++purges_;
    received_.clear();
}

struct FtdiBackend::Device {
    std::mutex mutex;
    Context ctx;
    bool closed = false;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::unique_ptr<FtdiReceiver> receiver;
};

FtdiBackend::FtdiBackend() = default;

FtdiBackend::~FtdiBackend() {
    for (auto& [token, device] : open_) {
        std::lock_guard lock(device->mutex);
        device->receiver.reset();
        if (!device->closed && device->ctx) ftdi_usb_close(device->ctx.get());
        device->closed = true;
    }
}

FT_STATUS FtdiBackend::statusForOpen(int ftdiResult) {
    switch (ftdiResult) {
        case 0:
            return FT_OK;
        case -3:  // no such device
            return FT_DEVICE_NOT_FOUND;
        case -4:  // cannot open: no access right, or held elsewhere
        case -5:  // cannot claim: a kernel driver or another program holds it
        case -6:
        case -7:
        case -8:
        case -9:
        case -10:
            return FT_DEVICE_NOT_OPENED;
        case -12:
            return FT_IO_ERROR;
        default:
            return FT_OTHER_ERROR;
    }
}

FT_STATUS FtdiBackend::statusForTransfer(int ftdiResult) {
    if (ftdiResult >= 0) return FT_OK;
    if (ftdiResult == LIBUSB_ERROR_NO_MEM) return FT_INSUFFICIENT_RESOURCES;
    // Bulk transfer errors, a device gone from the bus (LIBUSB_ERROR_NO_DEVICE) and libftdi's
    // "USB device unavailable" all mean that the line no longer carries data.
    return FT_IO_ERROR;
}

std::shared_ptr<FtdiBackend::Device> FtdiBackend::find(FT_HANDLE handle) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == open_.end() ? nullptr : it->second;
}

FT_STATUS FtdiBackend::setVIDPID(DWORD vid, DWORD pid) {
    if (vid > 0xFFFF || pid > 0xFFFF) return FT_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    vid_ = vid;
    pid_ = pid;
    return FT_OK;
}

FT_STATUS FtdiBackend::createDeviceInfoList(LPDWORD numDevs) {
    if (!numDevs) return FT_INVALID_PARAMETER;
    *numDevs = 0;
    std::lock_guard lock(mutex_);
    list_.clear();
    Context ctx = newContext();
    if (!ctx) return FT_IO_ERROR;
    ftdi_device_list* devices = nullptr;
    const int count =
        ftdi_usb_find_all(ctx.get(), &devices, static_cast<int>(vid_), static_cast<int>(pid_));
    if (count < 0) {
        TRLogWarn("libftdi device list: %s", ftdiText(ctx.get()).c_str());
        return FT_IO_ERROR;
    }
    for (ftdi_device_list* it = devices; it; it = it->next) {
        FT_DEVICE_LIST_INFO_NODE node{};
        node.ID = (vid_ << 16) | pid_;
        const auto bus = libusb_get_bus_number(it->dev);
        const auto address = libusb_get_device_address(it->dev);
        node.LocId = (static_cast<DWORD>(bus) << 8) | address;
        // A device this process still holds answers with its handle, so that a new connection
        // can close what a dropped device left open.
        for (const auto& [token, device] : open_) {
            if (device->bus == bus && device->address == address) {
                node.ftHandle = reinterpret_cast<FT_HANDLE>(token);
                node.Flags = 1;  // opened
            }
        }
        if (!node.ftHandle) {
            // Reading the strings opens the device briefly; without access rights it fails,
            // which leaves them empty and is no reason to fail the list.
            ftdi_usb_get_strings(ctx.get(), it->dev, nullptr, 0, node.Description,
                                 sizeof node.Description, node.SerialNumber,
                                 sizeof node.SerialNumber);
        }
        list_.push_back(node);
    }
    ftdi_list_free(&devices);
    *numDevs = static_cast<DWORD>(list_.size());
    return FT_OK;
}

FT_STATUS FtdiBackend::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) {
    if (!list || !numDevs) return FT_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::size_t>(*numDevs, list_.size());
    std::copy_n(list_.begin(), n, list);
    *numDevs = static_cast<DWORD>(list_.size());
    return FT_OK;
}

FT_STATUS FtdiBackend::open(int deviceNumber, FT_HANDLE* handle) {
    if (!handle || deviceNumber < 0) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    std::lock_guard lock(mutex_);
    auto device = std::make_shared<Device>();
    device->ctx = newContext();
    if (!device->ctx) return FT_IO_ERROR;
    [[maybe_unused]] ftdi_context* ctx = device->ctx.get();
    ftdi_set_interface(ctx, INTERFACE_ANY);
    // The kernel's serial driver binds to FTDI converters and would keep us from claiming it.
    ctx->module_detach_mode = AUTO_DETACH_SIO_MODULE;
    const int rc = ftdi_usb_open_desc_index(ctx, static_cast<int>(vid_), static_cast<int>(pid_),
                                            nullptr, nullptr, static_cast<unsigned>(deviceNumber));
    if (rc != 0) {
        TRLogWarn("libftdi open %04x:%04x #%d: %s (%d)", vid_, pid_, deviceNumber,
                  ftdiText(ctx).c_str(), rc);
        return statusForOpen(rc);
    }
    if (libusb_device* usb = libusb_get_device(ctx->usb_dev)) {
        device->bus = libusb_get_bus_number(usb);
        device->address = libusb_get_device_address(usb);
    }
    device->receiver = std::make_unique<FtdiReceiver>(
        [usb = ctx->usb_dev, endpoint = static_cast<unsigned char>(ctx->out_ep)](
            unsigned char* data, int size, int* transferred) {
            return libusb_bulk_transfer(usb, endpoint, data, size, transferred, kReadPollTimeoutMs);
        },
        static_cast<int>(ctx->max_packet_size));
    const std::uintptr_t token = nextHandle_;
    nextHandle_ += 0x10;
    open_[token] = device;
    *handle = reinterpret_cast<FT_HANDLE>(token);
    return FT_OK;
}

FT_STATUS FtdiBackend::close(FT_HANDLE handle) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == open_.end()) return FT_INVALID_HANDLE;
        device = it->second;
        open_.erase(it);
    }
    std::lock_guard lock(device->mutex);
    device->closed = true;
    device->receiver.reset();  // before the USB handle it reads from goes
    // A device that has left the bus cannot be closed cleanly; it is released all the same.
    ftdi_usb_close(device->ctx.get());
    device->ctx.reset();
    return FT_OK;
}

// Runs a call on an open device under its lock.
#define TR_WITH_DEVICE(handle)                    \
    auto device = find(handle);                   \
    if (!device) return FT_INVALID_HANDLE;        \
    std::lock_guard deviceLock(device->mutex);    \
    if (device->closed) return FT_INVALID_HANDLE; \
    [[maybe_unused]] ftdi_context* ctx = device->ctx.get();

FT_STATUS FtdiBackend::purge(FT_HANDLE handle, ULONG mask) {
    TR_WITH_DEVICE(handle)
    int rc = 0;
    if ((mask & FT_PURGE_RX) && (mask & FT_PURGE_TX))
        rc = ftdi_tcioflush(ctx);
    else if (mask & FT_PURGE_RX)
        rc = ftdi_tciflush(ctx);
    else if (mask & FT_PURGE_TX)
        rc = ftdi_tcoflush(ctx);
    if (mask & FT_PURGE_RX) device->receiver->purge();
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FtdiBackend::setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR, UCHAR) {
    TR_WITH_DEVICE(handle)
    if (flowControl != FT_FLOW_NONE) return FT_INVALID_PARAMETER;
    return ftdi_setflowctrl(ctx, SIO_DISABLE_FLOW_CTRL) < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FtdiBackend::setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) {
    TR_WITH_DEVICE(handle)
    const int rc = ftdi_set_latency_timer(ctx, timerMs);
    if (rc == -1) return FT_INVALID_PARAMETER;
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FtdiBackend::setBaudRate(FT_HANDLE handle, ULONG baudRate) {
    TR_WITH_DEVICE(handle)
    if (baudRate == 0 || baudRate > 3000000) return FT_INVALID_BAUD_RATE;
    const int rc = ftdi_set_baudrate(ctx, static_cast<int>(baudRate));
    if (rc == -1) return FT_INVALID_BAUD_RATE;
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

// Reads take only what has arrived, so the read time-out is never waited for.
FT_STATUS FtdiBackend::setTimeouts(FT_HANDLE handle, ULONG, ULONG writeTimeoutMs) {
    TR_WITH_DEVICE(handle)
    if (writeTimeoutMs > 0) ctx->usb_write_timeout = static_cast<int>(writeTimeoutMs);
    return FT_OK;
}

FT_STATUS FtdiBackend::setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                              UCHAR parity) {
    TR_WITH_DEVICE(handle)
    if ((wordLength != FT_BITS_7 && wordLength != FT_BITS_8) ||
        (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2) || parity > 4)
        return FT_INVALID_PARAMETER;
    // libftdi's parity values run none, odd, even, mark, space like the D2XX ones.
    const int rc = ftdi_set_line_property(ctx, wordLength == FT_BITS_7 ? BITS_7 : BITS_8,
                                          stopBits == FT_STOP_BITS_1 ? STOP_BIT_1 : STOP_BIT_2,
                                          static_cast<ftdi_parity_type>(parity));
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FtdiBackend::write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                             LPDWORD bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    TR_WITH_DEVICE(handle)
    if (!buffer && bytesToWrite) return FT_INVALID_PARAMETER;
    if (bytesToWrite == 0) return FT_OK;
    const int n = ftdi_write_data(ctx, static_cast<const unsigned char*>(buffer),
                                  static_cast<int>(bytesToWrite));
    if (n < 0) {
        TRLogWarn("libftdi write: %s", ftdiText(ctx).c_str());
        return statusForTransfer(n);
    }
    if (bytesWritten) *bytesWritten = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FtdiBackend::read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                            LPDWORD bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    TR_WITH_DEVICE(handle)
    if ((!buffer && bytesToRead) || !bytesReturned) return FT_INVALID_PARAMETER;
    return device->receiver->take(static_cast<unsigned char*>(buffer), bytesToRead, bytesReturned);
}

FT_STATUS FtdiBackend::getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    if (rxBytes) *rxBytes = 0;
    TR_WITH_DEVICE(handle)
    if (!rxBytes) return FT_INVALID_PARAMETER;
    return device->receiver->queueStatus(rxBytes);
}

#undef TR_WITH_DEVICE

}  // namespace platform::d2xx
