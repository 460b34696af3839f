#pragma once

#include <memory>
#include <mutex>

#include "TRDevice.h"
#include "TRProtocol.h"

// A dump file the user opened, standing in for a device: always connected, never busy, and
// answers its protocol at once.
class TRFileDevice : public TRDevice {
public:
    // Takes the protocol's info as its own; a null protocol is allowed.
    explicit TRFileDevice(std::shared_ptr<TRProtocol> protocol);
    static std::shared_ptr<TRFileDevice> initWithProtocol(std::shared_ptr<TRProtocol> protocol);

    // Calls the completion on the calling thread before returning, with the held protocol
    // (possibly none) and no error.
    void getProtocol(ProtocolCompletion completion) override;

    std::shared_ptr<TRProtocol> protocol() const;
    void setProtocol(std::shared_ptr<TRProtocol> protocol);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TRProtocol> protocol_;
};
