#pragma once

// What the device-link tests share: a virtual runtime, an emulated dosimeter behind a backend
// that lets a test act in the middle of a driver call (cancel a transfer, pull the plug, stop
// the online mode at an exact point of the dialogue), and a connected TRUSBDevice.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EmulatedDosimeter.h"
#include "Log.h"
#include "TRUSBDeviceLink.h"
#include "TestFiles.h"
#include "VirtualRuntime.h"
#include "ftd2xx.h"

namespace trtest {

using platform::d2xx::Call;

// Forwards every call to the emulator; `after` runs once the call has been made, with the byte
// of a write (0 for other calls), on the thread that made the call.
class HookedBackend : public platform::d2xx::Backend {
public:
    explicit HookedBackend(platform::d2xx::Backend& target) : target_(target) {}

    std::function<void(Call call, std::uint8_t byte)> after;
    // Runs before a write reaches the emulator, with its first byte, on the writing thread.
    std::function<void(Call call, std::uint8_t byte)> before;

    FT_STATUS setVIDPID(DWORD vid, DWORD pid) override {
        return done(Call::SetVIDPID, target_.setVIDPID(vid, pid));
    }
    FT_STATUS createDeviceInfoList(LPDWORD numDevs) override {
        return done(Call::CreateDeviceInfoList, target_.createDeviceInfoList(numDevs));
    }
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) override {
        return done(Call::GetDeviceInfoList, target_.getDeviceInfoList(list, numDevs));
    }
    FT_STATUS open(int deviceNumber, FT_HANDLE* handle) override {
        return done(Call::Open, target_.open(deviceNumber, handle));
    }
    FT_STATUS close(FT_HANDLE handle) override { return done(Call::Close, target_.close(handle)); }
    FT_STATUS purge(FT_HANDLE handle, ULONG mask) override {
        return done(Call::Purge, target_.purge(handle, mask));
    }
    FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override {
        return done(Call::SetFlowControl, target_.setFlowControl(handle, flow, xon, xoff));
    }
    FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) override {
        return done(Call::SetLatencyTimer, target_.setLatencyTimer(handle, timerMs));
    }
    FT_STATUS setBaudRate(FT_HANDLE handle, ULONG baudRate) override {
        return done(Call::SetBaudRate, target_.setBaudRate(handle, baudRate));
    }
    FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override {
        return done(Call::SetTimeouts, target_.setTimeouts(handle, readMs, writeMs));
    }
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop,
                                     UCHAR parity) override {
        return done(Call::SetDataCharacteristics,
                    target_.setDataCharacteristics(handle, bits, stop, parity));
    }
    FT_STATUS write(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD written) override {
        if (before && count) before(Call::Write, *static_cast<const std::uint8_t*>(buffer));
        FT_STATUS status = target_.write(handle, buffer, count, written);
        std::uint8_t byte = count ? *static_cast<const std::uint8_t*>(buffer) : 0;
        if (after) after(Call::Write, byte);
        return status;
    }
    FT_STATUS read(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD returned) override {
        return done(Call::Read, target_.read(handle, buffer, count, returned));
    }
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) override {
        return done(Call::GetQueueStatus, target_.getQueueStatus(handle, rxBytes));
    }

private:
    FT_STATUS done(Call call, FT_STATUS status) {
        if (after) after(call, 0);
        return status;
    }
    platform::d2xx::Backend& target_;
};

// Members are public so that tables of cases can script the emulator through the fixture.
class UsbDeviceTest : public ::testing::Test {
public:
    VirtualRuntime runtime;
    ScopedRuntime installed{runtime};
    trlog::ScopedCapture log;
    std::unique_ptr<platform::d2xx::EmulatedDosimeter> emulator;
    std::unique_ptr<HookedBackend> backend;
    std::shared_ptr<TRUSBDevice> device;

    void TearDown() override {
        if (device) {
            runtime.runMainUntil([&] { return device->usbThreadFinished(); });
            runtime.waitForBackgroundIdle();
            runtime.drainMain();
        }
        device.reset();
        runtime.shutdown();
        platform::d2xx::setBackend(nullptr);
    }

    void useDump(const std::string& text) {
        install(platform::d2xx::EmulatedDosimeter::fromDumpText(text));
    }
    void useSample(const std::string& name) {
        install(platform::d2xx::EmulatedDosimeter::fromFile(samplePath(name)));
    }
    void install(std::unique_ptr<platform::d2xx::EmulatedDosimeter> made) {
        ASSERT_TRUE(made);
        emulator = std::move(made);
        backend = std::make_unique<HookedBackend>(*emulator);
        platform::d2xx::setBackend(backend.get());
    }

    bool runUntil(const std::function<bool()>& done) { return runtime.runMainUntil(done); }

    // The serial side of the device, for what the operations do not show.
    TRUSBDeviceLink& link() const { return static_cast<TRUSBDeviceLink&>(*device); }

    // Creates the device and runs the connection phase to its end.
    void connect() {
        device = TRUSBDevice::init();
        ASSERT_TRUE(runUntil([&] { return device->usbThreadFinished(); }));
        runtime.drainMain();
    }
    void connectReady() {
        connect();
        ASSERT_TRUE(device->info().get()) << device->error().get().value_or("");
        ASSERT_FALSE(device->failed().get());
    }

    // Waits until every background task of the device has ended.
    void settle() {
        ASSERT_TRUE(runtime.waitForBackgroundIdle());
        runtime.drainMain();
    }

    std::vector<std::string> traffic() const { return log.texts(trlog::ContextDeviceTraffic); }
    std::vector<std::string> messages() const { return log.texts(trlog::ContextDefault); }
    bool logged(const std::string& text) const { return log.contains(text); }

    // Connects to a sample and remembers where the dialogue stands, so that a test sees only
    // the commands and bytes of the operation it starts afterwards.
    void connectSample(const std::string& name) {
        useSample(name);
        connectReady();
        markStart();
    }
    void markStart() {
        commandsBefore = emulator->commands().size();
        writtenBefore = emulator->written().size();
    }
    std::vector<std::string> commands() const {
        auto all = emulator->commands();
        return std::vector<std::string>(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(commandsBefore, all.size())),
            all.end());
    }
    std::string written() const { return emulator->written().substr(writtenBefore); }

    std::size_t commandsBefore = 0;
    std::size_t writtenBefore = 0;
};

}  // namespace trtest
