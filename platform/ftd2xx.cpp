/*
 * Routes each FT_ driver function to whichever Backend is current, passing the arguments and
 * status code through unchanged. backend() gives the installed backend if one is set, and
 * otherwise a lazily created FtdiBackend. Because the choice is made again on every call,
 * setBackend takes effect from the next FT_ call onward.
 */
#include "ftd2xx.h"

#include <atomic>

#include "FtdiBackend.h"

namespace platform::d2xx {

namespace {

// Not owned here. Null means the default backend is used.
std::atomic<Backend*> installed{nullptr};

Backend& defaultBackend() {
    // A function-local static, so it is built once, on first use, only if no backend has been
    // installed by then, and is kept until program exit.
    static const std::unique_ptr<Backend> backend = std::make_unique<FtdiBackend>();
    return *backend;
}

}  // namespace

Backend& backend() {
    // The pointer is loaded once per call, so an installed backend must stay alive for as long as
    // FT_ calls can reach it.
    if (Backend* b = installed.load()) return *b;
    return defaultBackend();
}

// Passing nullptr makes the next call fall back to the default backend.
void setBackend(Backend* backend) {
    installed.store(backend);
}

}  // namespace platform::d2xx

using platform::d2xx::backend;

FT_STATUS FT_SetVIDPID(DWORD vid, DWORD pid) {
    return backend().setVIDPID(vid, pid);
}

FT_STATUS FT_CreateDeviceInfoList(LPDWORD numDevs) {
    return backend().createDeviceInfoList(numDevs);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) {
    return backend().getDeviceInfoList(list, numDevs);
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) {
    return backend().open(deviceNumber, handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    return backend().close(handle);
}

FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
    return backend().purge(handle, mask);
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) {
    return backend().setFlowControl(handle, flowControl, xon, xoff);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR timerMs) {
    return backend().setLatencyTimer(handle, timerMs);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
    return backend().setBaudRate(handle, baudRate);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) {
    return backend().setTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                    UCHAR parity) {
    return backend().setDataCharacteristics(handle, wordLength, stopBits, parity);
}

FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten) {
    return backend().write(handle, buffer, bytesToWrite, bytesWritten);
}

FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned) {
    return backend().read(handle, buffer, bytesToRead, bytesReturned);
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    return backend().getQueueStatus(handle, rxBytes);
}
