// JNI side of norvek.testrig.VirtualUsb: one process-wide VirtualUsbBus for JVM tests.
//
// Every array and string taken from Java is copied and released at once, every local reference
// made in a loop is deleted in it, and C++ exceptions become Java exceptions, so that the calls
// stay quiet under -Xcheck:jni.

#include "virtual_usb.h"

#include "libusb_log_capture.h"

#include <gio/gio.h>
#include <jni.h>

#include <map>

#include <csignal>

#include <memory>
#include <mutex>
#include <stdexcept>

using norvek::testing::Bytes;
using norvek::testing::DeviceSpec;
using norvek::testing::Reply;
using norvek::testing::VirtualDevice;
using norvek::testing::VirtualUsbBus;

namespace {

// Guards g_bus and g_devices. The id that Java holds for a device is its index in g_devices, so
// entries are only appended while a bus lives; removing one would shift the ids after it. The
// pointers own nothing.
std::mutex g_mutex;
std::unique_ptr<VirtualUsbBus> g_bus;
std::vector<VirtualDevice*> g_devices;

// Names the Java exception class to throw, in the slash form that FindClass takes. Only the
// pointer is kept, so `cls` has to outlive the throw; the string literals used here do.
struct JavaError : std::runtime_error {
    JavaError(const char* cls, const std::string& msg) : std::runtime_error(msg), java_class(cls) {}
    const char* java_class;
};

void throw_java(JNIEnv* env, const char* cls, const char* msg) {
    if (env->ExceptionCheck()) return;             // one already pending: keep it
    jclass c = env->FindClass(cls);
    // A failed FindClass leaves its own exception pending, so Java still gets one.
    if (c) {
        env->ThrowNew(c, msg);
        env->DeleteLocalRef(c);
    }
}

// Runs f, turning C++ exceptions into Java ones; returns fallback then.
template <typename R, typename F>
R guarded(JNIEnv* env, R fallback, F&& f) {
    // JavaError is caught first because it is a std::exception too; in the other order its class
    // would be lost and Java would see a RuntimeException. Pending derives from neither and passes
    // through to call().
    try {
        return f();
    } catch (const JavaError& e) {
        throw_java(env, e.java_class, e.what());
    } catch (const std::exception& e) {
        throw_java(env, "java/lang/RuntimeException", e.what());
    }
    return fallback;
}

// The caller must hold g_mutex, and the reference is to be used under that same lock, since
// destroyBus takes the bus away under it.
VirtualUsbBus& bus_locked() {
    if (!g_bus) throw JavaError("java/lang/IllegalStateException", "no virtual USB bus: call createBus()");
    return *g_bus;
}

// Takes g_mutex itself, so calling it with the mutex held would deadlock. The lock ends on return,
// which lets the waiting natives block on a device without stopping the others. A missing bus is
// reported before a bad id: after destroyBus, id 0 gives IllegalStateException, not
// IllegalArgumentException.
VirtualDevice& device(jint id) {
    std::lock_guard<std::mutex> l(g_mutex);
    bus_locked();
    if (id < 0 || static_cast<size_t>(id) >= g_devices.size())
        throw JavaError("java/lang/IllegalArgumentException", "no virtual device " + std::to_string(id));
    return *g_devices[static_cast<size_t>(id)];
}

// A pending Java exception (from a JNI call) aborts the native method.
struct Pending {};
// To be called after a JNI function that may throw, before the next JNI call: few of them may be
// made while an exception is pending.
void check(JNIEnv* env) {
    if (env->ExceptionCheck()) throw Pending{};
}

// The outer frame of the natives here. The fallback only fills the return slot in C++: on both
// failure paths a Java exception is pending, so Java never sees the value. The void natives pass 0
// and have their lambda return 0, to give the template a type to work with.
template <typename R, typename F>
R call(JNIEnv* env, R fallback, F&& f) {
    try {
        return guarded(env, fallback, std::forward<F>(f));
    } catch (const Pending&) {
        return fallback;
    }
}

// A null array reads as an empty one, so callers cannot tell the two apart.
Bytes bytes(JNIEnv* env, jbyteArray a) {
    if (!a) return {};
    jsize n = env->GetArrayLength(a);
    Bytes out(static_cast<size_t>(n));
    if (n) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(out.data()));
    check(env);
    return out;
}

// A failure leaves by way of check() as Pending, so the returned array is complete and not null.
jbyteArray java_bytes(JNIEnv* env, const Bytes& b) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(b.size()));
    check(env);
    if (!b.empty())
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()), reinterpret_cast<const jbyte*>(b.data()));
    check(env);
    return a;
}

// Null reads as an empty string. When the characters cannot be fetched, check() leaves before the
// release, as there is nothing to give back then. The bytes are JNI's modified UTF-8, which equals
// plain ASCII for ASCII text.
std::string text(JNIEnv* env, jstring s) {
    if (!s) return {};
    const char* chars = env->GetStringUTFChars(s, nullptr);
    check(env);
    std::string out(chars ? chars : "");
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

jstring java_string(JNIEnv* env, const std::string& s) {
    jstring j = env->NewStringUTF(s.c_str());
    check(env);
    return j;
}

// `kind` is the numeric value of a Reply::Kind, so the Java side has to use the same numbering;
// kinds numbered above Never are refused. A negative `accepted` keeps Reply's own default, whereas
// 0 is a real value and is stored. A delay of zero or less means none.
Reply reply(jint kind, Bytes data, jint accepted, jint delay_ms) {
    if (kind < 0 || kind > static_cast<jint>(Reply::Kind::Never))
        throw JavaError("java/lang/IllegalArgumentException", "bad reply kind " + std::to_string(kind));
    Reply r;
    r.kind = static_cast<Reply::Kind>(kind);
    r.data = std::move(data);
    if (accepted >= 0) r.accepted = static_cast<uint32_t>(accepted);
    r.delay = std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
    return r;
}

}  // namespace

// The exported symbol is what the JVM looks up, so the name must match the Java method letter for
// letter: NATIVE(void, unplug) defines Java_norvek_testrig_VirtualUsb_unplug. An underscore in a
// Java method name would have to be written _1.
#define NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_norvek_testrig_VirtualUsb_##name

namespace {

// Replies that Java set for control requests, by device and (bmRequestType, bRequest).
struct ControlAnswers {
    // Guards `replies`, which answerControl writes while the device's control handler may be
    // reading it.
    std::mutex m;
    std::map<std::pair<uint8_t, uint8_t>, norvek::testing::Reply> replies;
};
// Guards the map, not the answers in it. answerControl takes g_mutex, through device(), while
// holding this one, so no code may take the two in the opposite order; destroyBus takes them one
// after the other.
std::mutex answers_mutex;
std::map<jint, std::shared_ptr<ControlAnswers>> answers_by_device;

}  // namespace

// GLib ignores SIGPIPE when its socket class is first set up (umockdev talks over sockets); the
// JVM has a handler there and -Xcheck:jni reports the change. Set the class up now, then give
// the JVM its handler back.
void init_gsocket_keeping_sigpipe() {
    struct sigaction jvm_handler {};
    sigaction(SIGPIPE, nullptr, &jvm_handler);
    // Only the side effect of the reference counts: it runs the class's setup between the two
    // sigaction calls. The reference itself is given back at once.
    g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET));
    sigaction(SIGPIPE, &jvm_handler, nullptr);
}

NATIVE(void, createBus)(JNIEnv* env, jclass) {
    call(env, 0, [&] {
        std::lock_guard<std::mutex> l(g_mutex);
        if (g_bus) throw JavaError("java/lang/IllegalStateException", "the virtual USB bus exists already");
        static std::once_flag gsocket_once;
        // Comes before the bus is made, so that the socket class is set up while the JVM's handler
        // is saved, and not somewhere inside umockdev. Once per process is enough, as later buses
        // find the class ready.
        std::call_once(gsocket_once, init_gsocket_keeping_sigpipe);
        g_bus = std::make_unique<VirtualUsbBus>();
        // Also forgets the lines of an earlier bus, so each bus starts with an empty log.
        norvek::testing::capture_libusb_warnings();
        return 0;
    });
}

NATIVE(jstring, libusbWarnings)(JNIEnv* env, jclass, jstring containing) {
    // Joins the matches into one string with a line feed after each line; no match gives an empty
    // string, not null. A null `containing` becomes an empty text, which is found in every line.
    return call(env, jstring{}, [&] {
        std::string joined;
        for (const auto& line : norvek::testing::libusb_warnings_containing(text(env, containing)))
            joined += line + "\n";
        return java_string(env, joined);
    });
}

NATIVE(void, destroyBus)(JNIEnv* env, jclass) {
    call(env, 0, [&] {
        // The bus is moved out under the lock but destroyed after both locks are released, so its
        // teardown never holds up a call or a control handler that needs one of them. Without a
        // bus this does nothing. Ids from before are void, and the next bus counts from 0 again.
        std::unique_ptr<VirtualUsbBus> gone;
        {
            std::lock_guard<std::mutex> l(g_mutex);
            gone = std::move(g_bus);
            g_devices.clear();
        }
        {
            std::lock_guard<std::mutex> l(answers_mutex);
            answers_by_device.clear();
        }
        gone.reset();
        return 0;
    });
}

NATIVE(jstring, rootDir)(JNIEnv* env, jclass) {
    return call(env, jstring{}, [&] {
        std::string root;
        {
            // Only the copy is made under the lock; the Java string is built after it.
            std::lock_guard<std::mutex> l(g_mutex);
            root = bus_locked().root_dir();
        }
        return java_string(env, root);
    });
}

NATIVE(jint, addDevice0)(JNIEnv* env, jclass, jint busnum, jint address, jint vendor, jint product,
                         jint cls, jint subcls, jstring manufacturer, jstring product_name,
                         jstring interface_string, jstring serial, jint report_length,
                         jbyteArray report_descriptor, jint faults) {
    // Reads the Java arguments before taking the lock, so g_mutex covers just the adding and the
    // numbering. The integers are cut to their USB field widths: bus 259 would become 3. Returns
    // the new device's id, or -1 with an exception pending.
    return call(env, jint{-1}, [&] {
        DeviceSpec s;
        s.at(static_cast<uint8_t>(busnum), static_cast<uint8_t>(address))
            .ids(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product))
            .cls(static_cast<uint8_t>(cls), static_cast<uint8_t>(subcls))
            .strings(text(env, manufacturer), text(env, product_name), text(env, interface_string),
                     text(env, serial));
        // Zero or less keeps DeviceSpec's own default length.
        if (report_length > 0) s.report_length(static_cast<uint16_t>(report_length));
        s.report_descriptor = bytes(env, report_descriptor);
        // `faults` is a set of bits that combine freely: 5 is 1 + 4, a device with an active
        // kernel driver whose claim fails too.
        s.kernel_driver_active = faults & 1;
        s.detach_fails = faults & 2;
        s.claim_fails = faults & 4;
        s.descriptors_unreadable = faults & 8;
        std::lock_guard<std::mutex> l(g_mutex);
        VirtualDevice& dev = bus_locked().add(s);
        g_devices.push_back(&dev);
        return static_cast<jint>(g_devices.size() - 1);
    });
}

NATIVE(void, setFeatureAnswer)(JNIEnv* env, jclass, jint id, jbyteArray command, jbyteArray answer) {
    call(env, 0, [&] {
        device(id).set_feature_answer(bytes(env, command), bytes(env, answer));
        return 0;
    });
}


NATIVE(void, answerControl)(JNIEnv* env, jclass, jint id, jint request_type, jint request,
                            jint kind, jbyteArray data) {
    call(env, 0, [&] {
        // Built before any lock is taken, so a bad kind or a failed array copy changes nothing.
        Reply r = reply(kind, bytes(env, data), -1, 0);
        std::shared_ptr<ControlAnswers> answers;
        {
            std::lock_guard<std::mutex> l(answers_mutex);
            // The first answer for a device installs one handler; later calls only change the map
            // that the handler reads. The key leaves out wValue and wIndex, so requests that
            // differ only there get the same reply, and a second answer for the same pair replaces
            // the first.
            auto& slot = answers_by_device[id];
            if (!slot) {
                slot = std::make_shared<ControlAnswers>();
                // The handler shares ownership of the answers, so they stay valid for it even
                // after destroyBus has cleared the map.
                device(id).on_control([a = slot](const norvek::testing::ControlRequest& req) -> std::optional<norvek::testing::Reply> {
                    std::lock_guard<std::mutex> l(a->m);
                    auto it = a->replies.find({req.bmRequestType, req.bRequest});
                    // With nothing set for this pair, the handler gives no reply of its own.
                    if (it == a->replies.end()) return std::nullopt;
                    // A copy, so the same answer serves any number of matching requests.
                    return it->second;
                });
            }
            // Keeps the answers alive once answers_mutex is released, so the two locks are not
            // held together here.
            answers = slot;
        }
        std::lock_guard<std::mutex> l(answers->m);
        answers->replies[{static_cast<uint8_t>(request_type), static_cast<uint8_t>(request)}] = std::move(r);
        return 0;
    });
}

NATIVE(void, pushReport)(JNIEnv* env, jclass, jint id, jbyteArray report) {
    call(env, 0, [&] {
        device(id).push_report(bytes(env, report));
        return 0;
    });
}

NATIVE(void, pushReports)(JNIEnv* env, jclass, jint id, jobjectArray reports) {
    call(env, 0, [&] {
        // Looked up before the null test, so a bad id is reported even when there are no reports.
        VirtualDevice& dev = device(id);
        if (!reports) return 0;
        // Copy all first, then push: the host sees them back to back.
        std::vector<Bytes> all;
        jsize n = env->GetArrayLength(reports);
        all.reserve(static_cast<size_t>(n));
        for (jsize i = 0; i < n; ++i) {
            auto a = static_cast<jbyteArray>(env->GetObjectArrayElement(reports, i));
            check(env);
            Bytes b;
            // The reference is deleted on the failing path too, then the exception goes on to
            // call(). Since pushing starts after this loop, a failure halfway leaves the device
            // without any of the reports. A null element becomes an empty report.
            try {
                b = bytes(env, a);
            } catch (...) {
                env->DeleteLocalRef(a);
                throw;
            }
            env->DeleteLocalRef(a);
            all.push_back(std::move(b));
        }
        for (auto& b : all) dev.push_report(std::move(b));
        return 0;
    });
}

NATIVE(void, pushInReply)(JNIEnv* env, jclass, jint id, jint kind, jbyteArray data, jint delay_ms) {
    call(env, 0, [&] {
        // -1 leaves the accepted count at its default, as only replies to OUT transfers set it
        // here.
        device(id).push_in_reply(reply(kind, bytes(env, data), -1, delay_ms));
        return 0;
    });
}

NATIVE(jint, pendingIn)(JNIEnv* env, jclass, jint id) {
    return call(env, jint{0}, [&] { return static_cast<jint>(device(id).pending_in()); });
}

NATIVE(jboolean, waitInDrained)(JNIEnv* env, jclass, jint id, jint millis) {
    return call(env, jboolean{JNI_FALSE}, [&] {
        // Blocks for up to `millis` without g_mutex, so another thread can go on using the bus.
        return static_cast<jboolean>(device(id).wait_in_drained(std::chrono::milliseconds(millis)));
    });
}

NATIVE(jint, inUrbsSubmitted)(JNIEnv* env, jclass, jint id) {
    return call(env, jint{0}, [&] { return static_cast<jint>(device(id).in_urbs_submitted()); });
}

NATIVE(void, queueOutReply)(JNIEnv* env, jclass, jint id, jint kind, jint accepted, jint delay_ms) {
    call(env, 0, [&] {
        // `accepted` is the number of bytes the device takes from the transfer; a negative one
        // keeps the default.
        device(id).queue_out_reply(reply(kind, {}, accepted, delay_ms));
        return 0;
    });
}

NATIVE(jobjectArray, interruptOut)(JNIEnv* env, jclass, jint id) {
    return call(env, jobjectArray{}, [&] {
        auto outs = device(id).interrupt_out();
        // "[B" is the JVM's name for byte[], the element type of the result.
        jclass byte_array = env->FindClass("[B");
        check(env);
        jobjectArray result = env->NewObjectArray(static_cast<jsize>(outs.size()), byte_array, nullptr);
        env->DeleteLocalRef(byte_array);
        check(env);
        for (size_t i = 0; i < outs.size(); ++i) {
            jbyteArray a = java_bytes(env, outs[i].data);
            env->SetObjectArrayElement(result, static_cast<jsize>(i), a);
            // Deleted before the check, so a failed store does not leave the reference behind.
            env->DeleteLocalRef(a);
            check(env);
        }
        return result;
    });
}

NATIVE(jintArray, interruptOutEndpoints)(JNIEnv* env, jclass, jint id) {
    return call(env, jintArray{}, [&] {
        // Same source and order as interruptOut, so entry i here belongs to payload i there,
        // provided that no transfer is recorded between the two calls.
        auto outs = device(id).interrupt_out();
        std::vector<jint> eps;
        for (const auto& o : outs) eps.push_back(o.endpoint);
        jintArray result = env->NewIntArray(static_cast<jsize>(eps.size()));
        check(env);
        if (!eps.empty()) env->SetIntArrayRegion(result, 0, static_cast<jsize>(eps.size()), eps.data());
        check(env);
        return result;
    });
}

NATIVE(jint, controlRequestCount)(JNIEnv* env, jclass, jint id) {
    return call(env, jint{0}, [&] { return static_cast<jint>(device(id).control_requests().size()); });
}

NATIVE(jbyteArray, controlRequest)(JNIEnv* env, jclass, jint id, jint index) {
    return call(env, jbyteArray{}, [&] {
        // Works on one snapshot, so the bounds test and the access agree even if requests keep
        // coming.
        auto all = device(id).control_requests();
        if (index < 0 || static_cast<size_t>(index) >= all.size())
            throw JavaError("java/lang/IndexOutOfBoundsException", "control request " + std::to_string(index));
        const auto& rq = all[static_cast<size_t>(index)];
        // Lays the request out as on the wire: the 8-byte setup packet with its 16-bit fields low
        // byte first, then the data. A wValue of 0x0302 becomes 02 03 at offsets 2 and 3, and the
        // data starts at offset 8.
        Bytes b{rq.bmRequestType, rq.bRequest,
                static_cast<uint8_t>(rq.wValue & 0xff), static_cast<uint8_t>(rq.wValue >> 8),
                static_cast<uint8_t>(rq.wIndex & 0xff), static_cast<uint8_t>(rq.wIndex >> 8),
                static_cast<uint8_t>(rq.wLength & 0xff), static_cast<uint8_t>(rq.wLength >> 8)};
        b.insert(b.end(), rq.data.begin(), rq.data.end());
        return java_bytes(env, b);
    });
}

NATIVE(void, clearRecords)(JNIEnv* env, jclass, jint id) {
    call(env, 0, [&] { device(id).clear_records(); return 0; });
}

NATIVE(jboolean, claimed)(JNIEnv* env, jclass, jint id) {
    return call(env, jboolean{JNI_FALSE}, [&] { return static_cast<jboolean>(device(id).claimed()); });
}

NATIVE(jboolean, waitClaimed)(JNIEnv* env, jclass, jint id, jboolean claimed, jint millis) {
    return call(env, jboolean{JNI_FALSE}, [&] {
        // Waits for either state: true for a claim, false for a release.
        return static_cast<jboolean>(
            device(id).wait_claimed(claimed == JNI_TRUE, std::chrono::milliseconds(millis)));
    });
}

NATIVE(void, unplug)(JNIEnv* env, jclass, jint id) {
    call(env, 0, [&] { device(id).unplug(); return 0; });
}

NATIVE(jboolean, plugged)(JNIEnv* env, jclass, jint id) {
    return call(env, jboolean{JNI_FALSE}, [&] { return static_cast<jboolean>(device(id).plugged()); });
}

NATIVE(jstring, deviceKey)(JNIEnv* env, jclass, jint id) {
    return call(env, jstring{}, [&] {
        return java_string(env, norvek::testing::device_key(device(id).spec()));
    });
}

NATIVE(jstring, udevDbDir)(JNIEnv* env, jclass) {
    return call(env, jstring{}, [&] {
        std::string dir;
        {
            std::lock_guard<std::mutex> l(g_mutex);
            dir = bus_locked().udev_db_dir();
        }
        return java_string(env, dir);
    });
}

NATIVE(void, touchUdevEntry)(JNIEnv* env, jclass, jstring name) {
    call(env, 0, [&] {
        // Converted before the lock is taken, so no JNI call runs under g_mutex.
        std::string n = text(env, name);
        std::lock_guard<std::mutex> l(g_mutex);
        bus_locked().touch_udev_entry(n);
        return 0;
    });
}

NATIVE(void, removeUdevEntry)(JNIEnv* env, jclass, jstring name) {
    call(env, 0, [&] {
        std::string n = text(env, name);
        std::lock_guard<std::mutex> l(g_mutex);
        bus_locked().remove_udev_entry(n);
        return 0;
    });
}
