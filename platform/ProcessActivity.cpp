#include "ProcessActivity.h"

#include <map>

#include "Log.h"

namespace platform {
namespace {

std::mutex registryMutex;
std::uint64_t nextId = 1;
std::map<std::uint64_t, std::string>& registry() {
    static auto* open = new std::map<std::uint64_t, std::string>;  // outlives late ends at exit
    return *open;
}

}  // namespace

std::shared_ptr<ProcessActivity> ProcessActivity::begin(const std::string& reason,
                                                        ActivityOptions options) {
    std::uint64_t id;
    {
        std::lock_guard lock(registryMutex);
        id = nextId++;
        registry().emplace(id, reason);
    }
    TRLogDebug("begin activity \"%s\" (options 0x%llx)", reason.c_str(),
               static_cast<unsigned long long>(options));
    return std::shared_ptr<ProcessActivity>(new ProcessActivity(reason, id));
}

ProcessActivity::ProcessActivity(std::string reason, std::uint64_t id)
    : reason_(std::move(reason)), id_(id) {}

ProcessActivity::~ProcessActivity() {
    end();
}

void ProcessActivity::end() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
    }
    {
        std::lock_guard lock(registryMutex);
        registry().erase(id_);
    }
    TRLogDebug("end activity \"%s\"", reason_.c_str());
}

bool ProcessActivity::active() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

std::vector<std::string> ProcessActivity::activeReasons() {
    std::lock_guard lock(registryMutex);
    std::vector<std::string> reasons;
    for (const auto& [id, reason] : registry()) reasons.push_back(reason);
    return reasons;
}

}  // namespace platform
