// orva.saas._http: HTTP posts that end by a deadline. A socket time-out bounds each wait for
// bytes, not the request: a server that answers one byte at a time, or never finishes its answer,
// would hold the caller for as long as it likes. Here each post runs under a watchdog timer that
// shuts the request's sockets down when the deadline passes, which ends any wait at once; the
// caller then gets `requests.Timeout`.
//
// The sockets of a post are found through the connection classes of its own pool manager: each
// socket opened while the post runs on this thread joins that post's list.
#include "orva/saas/http.hpp"
#include "pykit/pykit.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.saas._http";
// Seconds a dashboard request may take at most, unless the setting below says otherwise.
constexpr double kDashboardDeadline = 10.0;
constexpr const char* kDashboardDeadlineVariable = "ORVA_DASHBOARD_TIMEOUT";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

py::module_ requests() { return py::module_::import("requests"); }

// One running post.
struct Call {
    py::list sockets;            // the sockets it opened
    py::object timer = py::none();
    bool finished = false;
    bool fired = false;          // the deadline passed before the post ended
};

// Every running post (touched with the GIL held only), and the moment by which every post must
// have ended (infinite until `limit_all` sets it).
std::set<std::shared_ptr<Call>>& running() {
    static auto* calls = new std::set<std::shared_ptr<Call>>();
    return *calls;
}
double cap_at = INFINITY;

void shut_down(Call& call) {
    if (call.finished || call.fired) return;
    call.fired = true;
    py::object both = py::module_::import("socket").attr("SHUT_RDWR");
    for (py::handle sock : call.sockets) {
        try {
            sock.attr("shutdown")(both);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// Stops the watchdog of `call` and waits for its thread to end. The thread runs our code when it
// fires; were it left running, it could wake from the sockets' shutdown while the interpreter
// finalizes, and unwinding its frames then touches objects without the interpreter lock.
void stop_timer(Call& call) {
    if (call.timer.is_none()) return;
    call.timer.attr("cancel")();
    call.timer.attr("join")();
    call.timer = py::none();
}

// (Re)starts the watchdog of `call` so that it fires at `at`.
void arm(const std::shared_ptr<Call>& call, double at) {
    stop_timer(*call);
    py::cpp_function fire([call]() { shut_down(*call); });
    call->timer = py::module_::import("threading").attr("Timer")(std::max(0.0, at - now()), fire);
    call->timer.attr("daemon") = true;
    call->timer.attr("start")();
}

void finish(const std::shared_ptr<Call>& call) {
    call->finished = true;
    stop_timer(*call);
    running().erase(call);
}

std::string seconds_text(double seconds) { return py::str("{:g}").format(seconds).cast<std::string>(); }

[[noreturn]] void raise_timeout(py::handle url, double seconds) {
    pykit::raise(requests().attr("Timeout"),
                 "No complete answer from " + py::str(url).cast<std::string>() + " within " + seconds_text(seconds) + " s");
}

// A session whose pools make sockets that join the running post's list.
py::object new_session() {
    py::object session = requests().attr("Session")();
    py::object adapter = requests().attr("adapters").attr("HTTPAdapter")();
    py::dict pools;
    pools["http"] = global("_DeadlineHTTPPool");
    pools["https"] = global("_DeadlineHTTPSPool");
    adapter.attr("poolmanager").attr("pool_classes_by_scheme") = pools;
    session.attr("mount")("http://", adapter);
    session.attr("mount")("https://", adapter);
    return session;
}

py::object post(const pykit::Args& a) {
    py::object url = a["url"];
    double deadline = a.get<double>("deadline");
    // The session first: making it can load the request library, and a `limit_all` that runs
    // meanwhile must still bound this post.
    py::object session = new_session();
    double limit = std::min(deadline, cap_at - now());
    if (!(limit > 0)) {
        session.attr("close")();
        raise_timeout(url, std::max(0.0, limit));
    }
    auto call = std::make_shared<Call>();
    py::object local = global("_active");
    py::object outer = py::getattr(local, "sockets", py::none());
    local.attr("sockets") = call->sockets;
    running().insert(call);
    arm(call, std::min(now() + limit, cap_at));
    auto done = [&] {
        finish(call);
        local.attr("sockets") = outer;
        session.attr("close")();
    };
    py::object response;
    try {
        response = session.attr("post")(url, py::arg("json") = a["json"], py::arg("data") = a["data"],
                                        py::arg("headers") = a["headers"],
                                        py::arg("timeout") = py::make_tuple(limit, limit));
    } catch (py::error_already_set& e) {
        bool cut = call->fired && e.matches(py::make_tuple(requests().attr("RequestException"), py::handle(PyExc_OSError)));
        done();
        if (cut) raise_timeout(url, limit);
        throw;
    }
    done();
    return response;
}


// The deadline of a dashboard request in seconds: the setting when it holds a positive number.
double dashboard_deadline() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(kDashboardDeadlineVariable);
    if (value.is_none()) return kDashboardDeadline;
    std::string text = py::str(value).cast<std::string>();
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds)) return kDashboardDeadline;
    return seconds;
}

// Adds `sock` to the sockets of the post running on this thread.
void join_running_post(py::handle sock) {
    py::object sockets = py::getattr(global("_active"), "sockets", py::none());
    if (!sockets.is_none() && !sock.is_none()) sockets.attr("append")(sock);
}

// A connection class deriving from `base` whose sockets join the running post's list: the plain
// socket as soon as it exists, and the socket that carries the exchange (the TLS socket) once
// connected. The list keeps them after the connection lets go of them (an answer read to the
// server's close).
py::object connection_class(py::module_& m, const char* name, py::object base) {
    return pykit::ClassBuilder(m, name)
        .base(base)
        .define("_new_conn", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    py::object sock =
                        py::module_::import("urllib3.connection").attr("HTTPConnection").attr("_new_conn")(a["self"]);
                    join_running_post(sock);
                    return sock;
                })
        .define("connect", pykit::as_written("(self)"),
                [base](const pykit::Args& a) {
                    py::object self = a["self"];
                    base.attr("connect")(self);
                    join_running_post(py::getattr(self, "sock", py::none()));
                })
        .build();
}

}  // namespace

void orva::saas::limit_all_posts(double seconds) {
    double at = now() + std::max(0.0, seconds);
    cap_at = std::min(cap_at, at);
    std::vector<std::shared_ptr<Call>> calls(running().begin(), running().end());
    for (const auto& call : calls)
        if (!call->finished) arm(call, at);
}

ORVA_MODULE("orva.saas._http", m) {
    module_globals.bind(m);
    m.attr("_active") = py::module_::import("threading").attr("local")();
    py::module_ connection = py::module_::import("urllib3.connection");
    py::module_ pool = py::module_::import("urllib3.connectionpool");
    py::object http_connection = connection_class(m, "_DeadlineHTTPConnection", connection.attr("HTTPConnection"));
    py::object https_connection = connection_class(m, "_DeadlineHTTPSConnection", connection.attr("HTTPSConnection"));
    pykit::ClassBuilder(m, "_DeadlineHTTPPool").base(pool.attr("HTTPConnectionPool")).attr("ConnectionCls", http_connection).build();
    pykit::ClassBuilder(m, "_DeadlineHTTPSPool").base(pool.attr("HTTPSConnectionPool")).attr("ConnectionCls", https_connection).build();

    pykit::with_doc(pykit::define(m, "post", pykit::as_written("(url, *, json=None, data=None, headers=None, deadline)"), post),
                    "POST to `url` (with `requests`) and return the response, its body read, within `deadline`\n"
                    "seconds; past the deadline the request is cut off and `requests.Timeout` is raised.");
    pykit::with_doc(pykit::define(m, "limit_all", pykit::as_written("(seconds)"),
                                  [](const pykit::Args& a) { orva::saas::limit_all_posts(a.get<double>("seconds")); }),
                    "Make every running post, and every post started later, end within `seconds` from now.");
    pykit::with_doc(pykit::def(m, "dashboard_deadline", &dashboard_deadline),
                    "Seconds a dashboard request may take: the ORVA_DASHBOARD_TIMEOUT setting, else 10.");
}
