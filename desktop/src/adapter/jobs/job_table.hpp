// The process-wide job table: long silo and runtime operations run as jobs, one detached named thread
// each, and the console follows them through snapshots.
//
//   auto id = spawn_job(job_table(), "silo-stop:" + silo, JobKind::SiloStop, silo, true,
//                       [silo](JobContext& ctx) { ...; return JobResult::success("silo x stopped"); });
//   if (!id.ok) answer(id.text);   // a plain text, not a ServiceError
//
// The table's lock is held only for map work, never across a body, I/O or thread creation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::jobs {

enum class JobKind : std::uint8_t {
    RuntimeStart = 0,
    SiloCreate = 1,
    SiloStart = 2,
    SiloStop = 3,
    SiloRestart = 4,
    SiloRecover = 5,
    SiloDestroy = 6,
    ImageDownload = 7,
    SetupUninstall = 8,
};
std::string_view job_kind_name(JobKind kind);

enum class JobState : std::uint8_t { Queued = 0, Running = 1, Succeeded = 2, Failed = 3, Cancelled = 4 };
std::string_view job_state_name(JobState state);
constexpr bool is_active(JobState s) { return s == JobState::Queued || s == JobState::Running; }

// Nanoseconds since the Unix epoch; 0 for a clock that reads earlier. 64 bits reach past the year 2500.
using EpochNanos = std::uint64_t;

struct JobRecord {
    std::string id;
    std::uint64_t sequence = 0;  // the n of the id "job-<n>": the order in which jobs were queued
    JobKind kind{};
    std::string key;
    // The runtime target the job runs against ("local" or "remote:<id>"), empty for a job of no
    // runtime; a start is deduplicated by the key and this together.
    std::string runtime;
    std::optional<std::string> subject;
    JobState state = JobState::Queued;
    std::optional<std::string> stage;
    std::optional<std::uint8_t> progress;
    std::optional<std::string> error;
    std::optional<std::string> summary;
    EpochNanos started_at = 0;
    std::optional<EpochNanos> finished_at;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct JobSnapshot {
    std::string id;
    std::string kind;
    std::optional<std::string> subject;
    std::string state;
    std::optional<std::string> stage;
    std::optional<std::uint8_t> progress;
    std::optional<std::string> error;
    std::optional<std::string> summary;
    std::string started_at;  // "startedAt": YYYY-MM-DDTHH:MM:SSZ
    // After "startedAt", so that the console can tell a retry of a job that failed ("key") and the
    // runtime a row is on ("runtime", left out for a job of no runtime).
    std::string key;
    std::string runtime;

    static JobSnapshot from_record(const JobRecord& record);
    // Compact JSON object with the keys in console order; absent fields are left out.
    std::string to_json() const;
};

// "YYYY-MM-DDTHH:MM:SSZ" of the whole second that holds `nanos`.
std::string format_utc_seconds(EpochNanos nanos);

class JobTable;

// What a job thread owns while its body runs.
struct JobContext {
    std::shared_ptr<JobTable> table;
    std::string job_id;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// A body's outcome: a summary on success, an error text on failure ("cancelled" ends cancelled).
struct JobResult {
    bool ok = false;
    std::string text;
    static JobResult success(std::string summary) { return {true, std::move(summary)}; }
    static JobResult failure(std::string error) { return {false, std::move(error)}; }
};

// A move-only job body (the payload is captured and moved into the job's thread).
class JobBody {
public:
    JobBody() = default;
    template <class F>
    JobBody(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit by design
    JobResult operator()(JobContext& ctx) { return impl_->call(ctx); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual JobResult call(JobContext&) = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F f) : fn(std::move(f)) {}
        JobResult call(JobContext& ctx) override { return fn(ctx); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

// Starts `run` on a new detached thread named `name`; returns the system's error text when the
// thread cannot be created. Replaceable so tests can refuse threads or read names.
using ThreadStarter = std::function<std::optional<std::string>(const std::string& name, std::function<void()> run)>;

class JobTable {
public:
    using WallClock = std::function<EpochNanos()>;
    static constexpr std::size_t kMaxRecords = 128;
    static constexpr std::chrono::seconds kRetention{900};

    JobTable();
    JobTable(WallClock clock, ThreadStarter starter);

    std::optional<std::string> active_job_id(std::string_view key) const;
    void set_stage(std::string_view id, std::string stage, std::optional<std::uint8_t> progress = std::nullopt);
    void mark_running(std::string_view id);
    void finish(std::string_view id, JobState state, std::optional<std::string> summary,
                std::optional<std::string> error);
    // Snapshots of all records after a prune, newest first: by start time to the nanosecond, and of
    // two started at the same instant the one queued later first.
    std::vector<JobSnapshot> list_jobs();
    // A copy of one record (for tests and diagnostics).
    std::optional<JobRecord> record(std::string_view id) const;
    std::size_t size() const;

private:
    friend struct SpawnAccess;
    void prune_locked();

    WallClock clock_;
    ThreadStarter starter_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, JobRecord> records_;
    std::atomic<std::uint64_t> next_id_{0};
};

// The one table of the process, made on first use and never destroyed.
std::shared_ptr<JobTable> job_table();

struct SpawnResult {
    bool ok = false;
    std::string text;  // the job id, or the error text
};

// Starts a job (or, with `deduplicate`, answers the id of the active job with the same key).
SpawnResult spawn_job(const std::shared_ptr<JobTable>& table, std::string key, JobKind kind,
                      std::optional<std::string> subject, bool deduplicate, JobBody body);
// The same for a job that runs against one runtime: only an active job with the same key on the
// same runtime is answered instead of a new one.
SpawnResult spawn_job(const std::shared_ptr<JobTable>& table, std::string key, std::string runtime, JobKind kind,
                      std::optional<std::string> subject, bool deduplicate, JobBody body);

// Thread starter of the program: a detached thread with the platform's naming rules.
ThreadStarter default_thread_starter();

}  // namespace qv::jobs
