#pragma once

#include "realtime/resident_engine.h"

#include <QString>
#include <memory>
#include <mutex>

class QThread;

namespace tolvane {

class ClamAVScanner;
class Config;
class EngineHostWorker;

// How long the engine stays loaded after its last scan while nothing holds it: a second
// scan soon after the first loads nothing, and an idle desktop gets its memory back.
constexpr int ENGINE_IDLE_STOP_MS = 10 * 60 * 1000;

struct EngineHostOptions {
    // clamd executable; empty means the one beside the command-line engine in use. A
    // path that does not exist means no resident engine: every scan uses clamscan.
    QString clamd_path;
    bool enabled = true;
    int idle_stop_ms = ENGINE_IDLE_STOP_MS;
};

// The program's one private clamd, shared by on-demand scans and real-time
// protection: never two copies of the signatures in memory. Started when first
// asked for, kept while anything holds it, stopped idle_stop_ms after the last
// hold ends. The process lives on a thread of its own; every public operation may
// be called from any thread.
class EngineHost {
public:
    EngineHost(ClamAVScanner &scanner, Config &config, EngineHostOptions options = {});
    ~EngineHost();
    EngineHost(const EngineHost &) = delete;
    EngineHost &operator=(const EngineHost &) = delete;

    // The engine and the hold that keeps it running; null engine when none can run
    // (clamd missing, no private socket folder, a system without local sockets).
    struct Use {
        std::shared_ptr<ResidentEngine> engine;
        std::shared_ptr<void> hold;
        explicit operator bool() const { return bool(engine); }
    };
    // Starts the engine when it is not running and holds it. It may still be loading
    // its signatures: engine->wait_until_ready() tells when it answers.
    Use acquire();
    // The engine while it runs or loads, without starting or holding it.
    std::shared_ptr<ResidentEngine> engine() const;
    // Whether the running engine was started with the scan settings as they are now;
    // false only for an engine that is being replaced because they changed.
    bool has_current_settings() const;
    // After an update: the engine loads the new signatures (or starts again when they
    // are in another folder, or when it never came up). Nothing when it is not running.
    void reload_signatures();
    // Ends the engine now when nothing holds it, rather than after the idle time.
    void stop_if_unused();
    // Ends the engine for good; holds still alive see it down. Idempotent.
    void shutdown();

    // Engine starts so far: each one loads the signatures.
    int launches() const;
    qint64 process_id() const;

private:
    friend class EngineHostWorker;
    struct Shared;

    ClamAVScanner &_scanner;
    Config &_config;
    const EngineHostOptions _options;
    std::shared_ptr<Shared> _shared;
    QThread *_thread = nullptr;
    EngineHostWorker *_worker = nullptr;
    std::mutex _lifecycle_lock;
};

}  // namespace tolvane
