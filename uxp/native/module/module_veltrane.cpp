// The veltrane module: the host's two entry points, the five script functions, and the decode
// pool whose workers run decodeAsync's jobs and hand them back to the scripting thread, where
// their promises are settled.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "addon/addon_api.h"
#include "addon/vozavuvo_interface.h"
#include "engine/engine.h"

#ifdef VELTRANE_TEST_SEAMS
#include "module/test_seams.h"
#endif

#if defined(_WIN32)
#define VELTRANE_EXPORT __declspec(dllexport)
#else
#define VELTRANE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// The host boundary

const addon_apis& host() { return VozAvuvoInterface::instance(); }

// The one place a host status is judged: 0 is success.
bool hostFailed(addon_status status) { return status != addon_ok; }

// For tested statuses with no text of their own; the script sees "unknown exception".
void throwIfHostFailed(addon_status status) {
  if (hostFailed(status)) throw "error";
}

// Throws a script error without a code; the callback then returns null.
addon_value__* throwScriptError(addon_env__* env, const char* message) {
  host().throw_error(env, nullptr, message);
  return nullptr;
}

// Gets up to `capacity` arguments into `args`; returns how many the script gave.
size_t getArguments(addon_env__* env, addon_callback_info__* info, addon_value__** args,
                    size_t capacity) {
  size_t count = capacity;
  throwIfHostFailed(host().get_arguments(env, info, &count, args, nullptr, nullptr));
  return count;
}

bool readStringArg(addon_env__* env, addon_value__* value, std::string& out) {
  size_t length = 0;
  if (hostFailed(host().read_string(env, value, nullptr, 0, &length))) return false;
  out.assign(length + 1, '\0');
  size_t copied = 0;
  if (hostFailed(host().read_string(env, value, &out[0], length + 1, &copied))) return false;
  out.resize(copied);
  return true;
}

// Reads decode's five numbers in argument order; returns the first failing status.
addon_status readDecodeNumbers(addon_env__* env, addon_value__* const* args, int32_t& audioStream,
                               int32_t& channel, double& startSec, double& durationSec,
                               int32_t& sampleRate) {
  addon_status status = host().read_int32(env, args[1], &audioStream);
  if (!hostFailed(status)) status = host().read_int32(env, args[2], &channel);
  if (!hostFailed(status)) status = host().read_double(env, args[3], &startSec);
  if (!hostFailed(status)) status = host().read_double(env, args[4], &durationSec);
  if (!hostFailed(status)) status = host().read_int32(env, args[5], &sampleRate);
  return status;
}

// Value creation whose status is not tested: a failure passes the preset null on.
addon_value__* makeNumber(addon_env__* env, double number) {
  addon_value__* value = nullptr;
  host().create_number(env, number, &value);
  return value;
}

addon_value__* makeString(addon_env__* env, const std::string& text) {
  addon_value__* value = nullptr;
  host().create_string(env, text.data(), text.size(), &value);
  return value;
}

addon_value__* makeBoolean(addon_env__* env, bool flag) {
  addon_value__* value = nullptr;
  host().create_boolean(env, flag, &value);
  return value;
}

void setProperty(addon_env__* env, addon_value__* object, const char* key, addon_value__* value) {
  host().set_named_property(env, object, key, value);
}

addon_value__* makeObject(addon_env__* env) {
  addon_value__* object = nullptr;
  throwIfHostFailed(host().create_object(env, &object));
  return object;
}

// ---------------------------------------------------------------------------------------------
// Result objects

addon_value__* makeStreamObject(addon_env__* env, const veltrane::StreamInfo& stream) {
  addon_value__* object = makeObject(env);
  setProperty(env, object, "index", makeNumber(env, stream.index));
  setProperty(env, object, "channels", makeNumber(env, stream.channels));
  setProperty(env, object, "sampleRate", makeNumber(env, stream.sampleRate));
  setProperty(env, object, "bits", makeNumber(env, stream.bits));
  setProperty(env, object, "sampleFmt", makeString(env, stream.sampleFmt));
  setProperty(env, object, "codec", makeString(env, stream.codec));
  return object;
}

addon_value__* makeStreamArray(addon_env__* env, const std::vector<veltrane::StreamInfo>& streams) {
  addon_value__* array = nullptr;
  throwIfHostFailed(host().create_array_with_length(env, streams.size(), &array));
  for (size_t i = 0; i < streams.size(); ++i) {
    host().set_element(env, array, static_cast<uint32_t>(i), makeStreamObject(env, streams[i]));
  }
  return array;
}

addon_value__* makeProbeResultObject(addon_env__* env, const veltrane::ProbeResult& result) {
  addon_value__* object = makeObject(env);
  setProperty(env, object, "ok", makeBoolean(env, result.ok));
  setProperty(env, object, "error", makeString(env, result.message));
  setProperty(env, object, "durationSec", makeNumber(env, result.durationSec));
  setProperty(env, object, "streams", makeStreamArray(env, result.streams));
  return object;
}

static_assert(sizeof(float) == 4, "samples reach the script as 32-bit floats");

// Null when the ArrayBuffer or the object cannot be made; the caller releases the samples.
addon_value__* makeDecodeResultObject(addon_env__* env, const veltrane::DecodeResult& result) {
  const size_t bytes = result.samples.size() * sizeof(float);
  void* data = nullptr;
  addon_value__* buffer = nullptr;
  if (hostFailed(host().create_arraybuffer(env, bytes, &data, &buffer))) return nullptr;
  if (data != nullptr && !result.samples.empty()) std::memcpy(data, result.samples.data(), bytes);
  addon_value__* object = nullptr;
  if (hostFailed(host().create_object(env, &object))) return nullptr;
  setProperty(env, object, "sampleRate", makeNumber(env, result.sampleRate));
  setProperty(env, object, "samples", buffer);
  return object;
}

// ---------------------------------------------------------------------------------------------
// probe and decode, entirely on the scripting thread

addon_value__* Probe(addon_env__* env, addon_callback_info__* info) {
  try {
    addon_value__* args[1] = {nullptr};
    std::string path;
    if (getArguments(env, info, args, 1) < 1 || !readStringArg(env, args[0], path)) {
      return throwScriptError(env, "probe(path) expects a string");
    }
    const veltrane::ProbeResult result = veltrane::probeFile(path);
    return makeProbeResultObject(env, result);
  } catch (...) {
    return CreateErrorFromException(env);
  }
}

addon_value__* Decode(addon_env__* env, addon_callback_info__* info) {
  try {
    addon_value__* args[6] = {nullptr};
    std::string path;
    if (getArguments(env, info, args, 6) < 6 || !readStringArg(env, args[0], path)) {
      return throwScriptError(
          env, "decode(path, audioStream, channel, startSec, durationSec, sampleRate)");
    }
    int32_t audioStream = 0;
    int32_t channel = 0;
    double startSec = 0.0;
    double durationSec = 0.0;
    int32_t sampleRate = 0;
    throwIfHostFailed(
        readDecodeNumbers(env, args, audioStream, channel, startSec, durationSec, sampleRate));
    const veltrane::DecodeResult result =
        veltrane::decodeMono(path, audioStream, channel, startSec, durationSec, sampleRate);
    if (!result.ok) {
      return throwScriptError(env,
                              result.message.empty() ? "decode failed" : result.message.c_str());
    }
    addon_value__* object = makeDecodeResultObject(env, result);
    if (object == nullptr) return throwScriptError(env, "out of memory for decoded audio");
    return object;
  } catch (...) {
    return CreateErrorFromException(env);
  }
}

// ---------------------------------------------------------------------------------------------
// Engine call, hardware count and a hook in termination, replaceable in the test build only

#ifdef VELTRANE_TEST_SEAMS
// Set from the scripting thread while workers read them.
std::atomic<VeltraneWorkerDecode> gWorkerDecode{nullptr};
std::atomic<long> gHardwareConcurrency{-1};
std::atomic<void (*)()> gBeforeJoin{nullptr};
std::atomic<long> gLiveJobs{0};
std::atomic<long> gStartedWorkers{0};

// A member of every job in the test build, so that a job never freed shows in liveJobs. The
// counts are relaxed: they must add no ordering that could hide a race from ThreadSanitizer.
struct LiveJobCount {
  LiveJobCount() { gLiveJobs.fetch_add(1, std::memory_order_relaxed); }
  LiveJobCount(const LiveJobCount&) = delete;
  LiveJobCount& operator=(const LiveJobCount&) = delete;
  ~LiveJobCount() { gLiveJobs.fetch_sub(1, std::memory_order_relaxed); }
};

veltrane::DecodeResult callWorkerDecode(const std::string& path, int audioStream, int channel,
                                        double startSec, double durationSec, int sampleRate) {
  const VeltraneWorkerDecode decode = gWorkerDecode.load();
  return (decode != nullptr ? decode : veltrane::decodeMono)(path, audioStream, channel, startSec,
                                                             durationSec, sampleRate);
}

unsigned reportedHardwareConcurrency() {
  const long count = gHardwareConcurrency.load();
  return count < 0 ? std::thread::hardware_concurrency() : static_cast<unsigned>(count);
}

void runBeforeJoinHook() {
  if (void (*hook)() = gBeforeJoin.load()) hook();
}

void countStartedWorker() { gStartedWorkers.fetch_add(1, std::memory_order_relaxed); }
#else
inline veltrane::DecodeResult callWorkerDecode(const std::string& path, int audioStream,
                                               int channel, double startSec, double durationSec,
                                               int sampleRate) {
  return veltrane::decodeMono(path, audioStream, channel, startSec, durationSec, sampleRate);
}

inline unsigned reportedHardwareConcurrency() { return std::thread::hardware_concurrency(); }

inline void runBeforeJoinHook() {}

inline void countStartedWorker() {}
#endif

// Read afresh at every use; an unknown count is taken as 4.
unsigned hardwareThreads() {
  const unsigned count = reportedHardwareConcurrency();
  return count == 0 ? 4 : count;
}

int workerCount() {
  const int32_t spare = (static_cast<int32_t>(hardwareThreads()) - 2) / 2;
  return std::clamp(spare, 1, 6);
}

// ---------------------------------------------------------------------------------------------
// Decode jobs

// Plain data plus the host's two borrowed handles. Exactly one party owns a job at a time:
// DecodeAsync, then the pool's queue, then one worker, then the host (until deleteJob).
struct DecodeJob {
  std::string path;
  int32_t audioStream = 0;
  int32_t channel = -1;
  int32_t sampleRate = 0;
  double startSec = 0.0;
  double durationSec = 0.0;
  addon_env__* env = nullptr;
  addon_deferred__* deferred = nullptr;
  veltrane::DecodeResult result;
#ifdef VELTRANE_TEST_SEAMS
  LiveJobCount counted;
#endif
};

void rejectJob(const DecodeJob& job, const std::string& message) {
  host().reject_deferred(job.env, job.deferred,
                         CreateErrorValue(job.env, message.data(), message.size()));
}

void settleJob(DecodeJob& job) {
  if (!job.result.ok) {
    const std::string message = job.result.message.empty() ? "decode failed" : job.result.message;
    rejectJob(job, message);
    return;
  }
  addon_value__* object = makeDecodeResultObject(job.env, job.result);
  // The samples now live in the ArrayBuffer (or are lost with it): give the memory back now.
  std::vector<float>().swap(job.result.samples);
  if (object != nullptr) {
    host().resolve_deferred(job.env, job.deferred, object);
  } else {
    rejectJob(job, "out of memory for decoded audio");
  }
}

// Scripting thread, run by the host for a handed-back job. Nothing may escape into the host.
void resolveJob(void* data) {
  DecodeJob& job = *static_cast<DecodeJob*>(data);
  addon_handle_scope__* scope = nullptr;
  bool scopeOpen = false;
  try {
    scopeOpen = !hostFailed(host().open_handle_scope(job.env, &scope));
    if (scopeOpen) settleJob(job);
  } catch (...) {
    // Dropped: a promise not settled by now stays pending.
  }
  if (!scopeOpen) return;
  try {
    host().close_handle_scope(job.env, scope);
  } catch (...) {
    // A host that throws here still gets nothing back.
  }
}

// The host's finaliser for a handed-back job: the job's last owner frees it here.
void deleteJob(void* data) { delete static_cast<DecodeJob*>(data); }

// ---------------------------------------------------------------------------------------------
// The decode pool

// Guards gAlive. A worker holds it across a whole hand-back, so termination, which clears
// gAlive under it, never overlaps one. Never held together with the pool's mutex.
std::mutex gAliveMutex;
bool gAlive = true;

// Constant-initialised, so it stays readable after the pool's static destructor has set it: a
// host may terminate its addons from an atexit handler that runs after that destructor.
std::atomic<bool> gPoolDestroyed{false};

// One plain copy of the whole table. An assignment, not std::memcpy: GCC inlines a fixed-size
// memcpy where ThreadSanitizer cannot see it, and the copy is what the hand-back must be ordered
// with.
void copyTable(const addon_apis& apis) { VozAvuvoInterface::instance() = apis; }

// Workers read the hand-back slot under gAliveMutex, so the table is copied under it too. A
// refused lock still leaves the copy current, so the failure is reported through the new table.
void adoptTableAndMarkAlive(const addon_apis& apis) {
  std::unique_lock<std::mutex> lock(gAliveMutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    copyTable(apis);
    throw;
  }
  copyTable(apis);
  gAlive = true;
}

// Jobs that finish from here on are freed by their workers instead of handed back.
void markNotAlive() {
  std::lock_guard<std::mutex> lock(gAliveMutex);
  gAlive = false;
}

// Worker thread: touches no host value. The only host call is the hand-back, made under
// gAliveMutex through the table's run-on-scripting-thread slot.
void handBackFromWorker(DecodeJob* job) {
  std::lock_guard<std::mutex> lock(gAliveMutex);
  if (!gAlive) {
    delete job;  // the module is gone: the promise is never settled
    return;
  }
  // Accepted, the job belongs to the host, which frees it through deleteJob. Refused, the host
  // kept nothing and the job is still this worker's: the promise is never settled.
  if (hostFailed(host().run_on_scripting_thread(job->env, resolveJob, job, deleteJob))) delete job;
}

// Worker thread: a failed decode keeps an empty result with the given message.
void failDecodeOnWorker(veltrane::DecodeResult& result, const char* message) {
  result = veltrane::DecodeResult();
  try {
    result.message = message;
  } catch (const std::bad_alloc&) {
    // Left empty: the job is still handed back and rejected with "decode failed".
  }
}

// Worker thread: touches no host value.
void decodeOnWorker(DecodeJob& job) {
  try {
    job.result = callWorkerDecode(job.path, job.audioStream, job.channel, job.startSec,
                                  job.durationSec, job.sampleRate);
  } catch (const std::bad_alloc&) {
    failDecodeOnWorker(job.result, "out of memory while decoding");
  } catch (...) {
    failDecodeOnWorker(job.result, "decode crashed");
  }
}

struct DecodePool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DecodeJob*> jobs;
  std::vector<std::thread> threads;
  bool stop = false;

  DecodePool() = default;
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Unloaded or exiting without a termination: destroying a joinable std::thread would end the
  // process, so the remaining workers are stopped and joined here. Jobs they finish meanwhile are
  // freed, not handed back: resolveJob may be unmapped by the time the host would run it.
  // A process that exits from one of the workers destroys the pool on that worker, which cannot
  // join itself: shutDown detaches it and reports the failure, which no one here could receive.
  ~DecodePool() {
    markNotAlive();
    try {
      shutDown();
    } catch (...) {
    }
    gPoolDestroyed = true;
  }

  // Scripting thread. Throws only before the job is queued; the caller then still owns it.
  void post(DecodeJob* job) {
    std::lock_guard<std::mutex> lock(mutex);
    if (threads.empty() && !stop) startWorkers();
    jobs.push_back(job);  // from here the pool owns the job
    // Woken under the lock: a worker that takes the job and exits the process destroys the
    // condition variable, which must not happen while it is still being notified.
    cv.notify_one();
  }

  void resume() {
    std::lock_guard<std::mutex> lock(mutex);
    stop = false;
  }

  // Waits for every decode in progress; queued jobs are freed with their promises unsettled.
  // A worker that cannot be joined (termination reached from that very worker) is detached, the
  // others are still joined and the jobs still freed, and then the join's failure is thrown.
  void shutDown() {
    std::vector<std::thread> stopped;
    std::deque<DecodeJob*> abandoned;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      stopped.swap(threads);
      abandoned.swap(jobs);
    }
    cv.notify_all();
    runBeforeJoinHook();
    const std::exception_ptr joinFailure = joinOrDetach(stopped);
    for (DecodeJob* job : abandoned) delete job;
    if (joinFailure) std::rethrow_exception(joinFailure);
  }

 private:
  // Called with the pool's mutex held, so no new worker sees the queue before the job is in.
  void startWorkers() {
    const int count = workerCount();
    for (int i = 0; i < count; ++i) {
      threads.emplace_back(&DecodePool::run, this);
      countStartedWorker();
    }
  }

  // Leaves no joinable thread behind, whose destruction would end the process; returns the
  // first join's failure.
  static std::exception_ptr joinOrDetach(std::vector<std::thread>& workers) {
    std::exception_ptr firstFailure;
    for (std::thread& worker : workers) {
      if (!worker.joinable()) continue;
      try {
        joinUnlessCurrent(worker);
      } catch (...) {
        worker.detach();
        if (!firstFailure) firstFailure = std::current_exception();
      }
    }
    return firstFailure;
  }

  // The calling thread is refused with the error join itself gives, without the join: a failed
  // pthread_join leaves ThreadSanitizer unable to detach the thread afterwards.
  static void joinUnlessCurrent(std::thread& worker) {
    if (worker.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    worker.join();
  }

  // Worker thread: touches no host value.
  void run() {
    for (;;) {
      DecodeJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return stop || !jobs.empty(); });
        if (stop) return;  // a stopped pool wins over queued work
        job = jobs.front();
        jobs.pop_front();  // the job is this worker's until the hand-back
      }
      decodeOnWorker(*job);
      handBackFromWorker(job);
    }
  }
};

// After the process's static destruction there is no pool to revive: a host's late atexit
// handler that initialises the module or queues a decode gets an error instead.
DecodePool& pool() {
  if (gPoolDestroyed) throw std::runtime_error("the process is exiting");
  static DecodePool p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// decodeAsync, decodeThreads and cpuCount, on the scripting thread

addon_value__* DecodeAsync(addon_env__* env, addon_callback_info__* info) {
  try {
    addon_value__* args[6] = {nullptr};
    std::string path;
    if (getArguments(env, info, args, 6) < 6 || !readStringArg(env, args[0], path)) {
      return throwScriptError(
          env, "decodeAsync(path, audioStream, channel, startSec, durationSec, sampleRate)");
    }
    // Freed here on every failure until the pool has queued it.
    std::unique_ptr<DecodeJob> job(new DecodeJob());
    job->path = path;
    job->env = env;
    if (hostFailed(readDecodeNumbers(env, args, job->audioStream, job->channel, job->startSec,
                                     job->durationSec, job->sampleRate))) {
      return throwScriptError(env,
                              "decodeAsync: audioStream, channel, startSec, durationSec and "
                              "sampleRate must be numbers");
    }
    DecodePool& decodePool = pool();  // before a promise that nothing could settle
    addon_value__* promise = nullptr;
    if (hostFailed(host().create_promise(env, &job->deferred, &promise))) {
      return throwScriptError(env, "decodeAsync: could not create a promise");
    }
    decodePool.post(job.get());
    job.release();  // queued: the pool owns the job now
    return promise;
  } catch (...) {
    return CreateErrorFromException(env);
  }
}

addon_value__* DecodeThreads(addon_env__* env, addon_callback_info__*) {
  return makeNumber(env, workerCount());
}

addon_value__* CpuCount(addon_env__* env, addon_callback_info__*) {
  return makeNumber(env, hardwareThreads());
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

struct ScriptFunction {
  const char* name;
  addon_function_callback callback;
};

constexpr ScriptFunction kScriptFunctions[] = {
    {"probe", Probe},
    {"decode", Decode},
    {"decodeAsync", DecodeAsync},
    {"decodeThreads", DecodeThreads},
    {"cpuCount", CpuCount},
};

// Registration goes through the table the host passed in; its statuses are not tested. The
// handle is preset for each creation, so a refused one publishes nothing under its name.
void publishScriptFunctions(addon_env__* env, addon_value__* exports, const addon_apis& apis) {
  for (const ScriptFunction& entry : kScriptFunctions) {
    addon_value__* function = nullptr;
    apis.create_function(env, nullptr, 0, entry.callback, nullptr, &function);
    apis.set_named_property(env, exports, entry.name, function);
  }
}

// Called inside an entry point's handler. Nothing may escape into the host: without memory for
// the whole text the lead-in alone is thrown, and before any initialisation there is no table.
void reportEntryFailure(addon_env__* env, const char* leadIn) {
  const char* detail = CurrentExceptionText();
  if (host().throw_error == nullptr) return;
  std::string message;
  try {
    message = std::string(leadIn) + detail;
  } catch (const std::bad_alloc&) {
  }
  try {
    host().throw_error(env, nullptr, message.empty() ? leadIn : message.c_str());
  } catch (...) {
  }
}

}  // namespace

extern "C" VELTRANE_EXPORT addon_value__* uxp_addon_init(addon_env__* env, addon_value__* exports,
                                                         const addon_apis* apis) {
  try {
    adoptTableAndMarkAlive(*apis);
    pool().resume();
    publishScriptFunctions(env, exports, *apis);
    return exports;
  } catch (...) {
    reportEntryFailure(env, "Error occured while addon initialize : ");
    return nullptr;
  }
}

extern "C" VELTRANE_EXPORT void uxp_addon_terminate(addon_env__* env) {
  // The pool's destructor has stopped everything already; what is left of it must not be touched.
  if (gPoolDestroyed) return;
  try {
    markNotAlive();
    pool().shutDown();
  } catch (...) {
    reportEntryFailure(env, "Error occured while addon terminate : ");
  }
}

#ifdef VELTRANE_TEST_SEAMS
namespace {

void setWorkerDecode(VeltraneWorkerDecode decode) { gWorkerDecode.store(decode); }

void setHardwareConcurrency(long count) { gHardwareConcurrency.store(count); }

void setBeforeJoin(void (*hook)()) { gBeforeJoin.store(hook); }

long liveJobs() { return gLiveJobs.load(std::memory_order_relaxed); }

long startedWorkers() { return gStartedWorkers.load(std::memory_order_relaxed); }

constexpr VeltraneTestSeams kTestSeams = {setWorkerDecode, setHardwareConcurrency, setBeforeJoin,
                                          liveJobs, startedWorkers};

}  // namespace

extern "C" VELTRANE_EXPORT const VeltraneTestSeams* veltrane_test_seams() { return &kTestSeams; }
#endif
