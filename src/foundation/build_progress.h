// Progress of a long build, reported by the stages and the compile loops to
// whoever listens: the command line draws it on a terminal, everyone else
// hears nothing. One listener per process; reporting without one costs an
// atomic load. Listeners are called from build worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace vornak {

class BuildProgressListener {
public:
    virtual ~BuildProgressListener() = default;
    // A new stage begins ("structural IR", "whole-AOT plugin", ...).
    virtual void stage(std::string_view name) = 0;
    // `done` of `total` compilation units of the current stage are finished.
    virtual void units(std::size_t done, std::size_t total) = 0;
};

namespace detail {
inline std::atomic<BuildProgressListener*> build_progress_listener{nullptr};
}  // namespace detail

// Installs the listener for the lifetime of this object.
class ScopedBuildProgress {
public:
    explicit ScopedBuildProgress(BuildProgressListener& listener)
        : previous_(detail::build_progress_listener.exchange(&listener)) {}
    ~ScopedBuildProgress() { detail::build_progress_listener.store(previous_); }
    ScopedBuildProgress(const ScopedBuildProgress&) = delete;
    ScopedBuildProgress& operator=(const ScopedBuildProgress&) = delete;

private:
    BuildProgressListener* previous_;
};

inline void report_build_stage(std::string_view name) {
    if (BuildProgressListener* listener = detail::build_progress_listener.load()) {
        listener->stage(name);
    }
}

inline void report_build_units(std::size_t done, std::size_t total) {
    if (BuildProgressListener* listener = detail::build_progress_listener.load()) {
        listener->units(done, total);
    }
}

}  // namespace vornak
