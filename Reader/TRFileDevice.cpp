/*
 * Presents a protocol read from a dump file as a device. The constructor fixes every observable
 * state once. The only state that changes afterwards is the held protocol, which is read and
 * replaced under the mutex.
 */
#include "TRFileDevice.h"

#include <utility>

TRFileDevice::TRFileDevice(std::shared_ptr<TRProtocol> protocol) : protocol_(std::move(protocol)) {
    // Nobody can observe a device that is still being made, so nobody is told.
    info_.setQuietly(protocol_ ? protocol_->info() : nullptr);
    connected_.setQuietly(true);
    busy_.setQuietly(false);
    failed_.setQuietly(false);
    onlineMode_.setQuietly(false);
    onlineValue_.setQuietly(std::nullopt);
    onlineUnit_.setQuietly(std::nullopt);
    error_.setQuietly(std::nullopt);
    progress_.setQuietly(nullptr);
    canSetTime_.setQuietly(false);
    usbConnected_.setQuietly(false);
}

std::shared_ptr<TRFileDevice> TRFileDevice::initWithProtocol(std::shared_ptr<TRProtocol> protocol) {
    return std::make_shared<TRFileDevice>(std::move(protocol));
}

void TRFileDevice::getProtocol(ProtocolCompletion completion) {
    // A null completion is skipped. The protocol is fetched under the lock, and the lock is
    // released before the completion runs.
    if (completion) completion(protocol(), std::nullopt);
}

std::shared_ptr<TRProtocol> TRFileDevice::protocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void TRFileDevice::setProtocol(std::shared_ptr<TRProtocol> protocol) {
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}
