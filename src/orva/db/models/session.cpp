// orva.db.models.session: where the local database lives, the one engine of the process, the
// thread-scoped session registry, and the once-per-process migration on the first session request.
// Importing the module only fixes the database URL; nothing connects before a session is asked for.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.db.models.session";
constexpr const char* kAppName = "orva";
constexpr const char* kAppAuthor = "orva";
constexpr const char* kDsnVariable = "ORVA_DSN";
// How long a write waits for another connection's lock on an SQLite file before it gives up.
constexpr const char* kBusyTimeoutVariable = "ORVA_DB_BUSY_TIMEOUT";
constexpr double kDefaultBusyTimeout = 30.0;

// The module's state lives in its globals, as a Python module keeps it.
pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string dsn() { return global("_dsn").cast<std::string>(); }

py::object generate_shortuuid() { return py::module_::import("shortuuid").attr("uuid")(); }

// Seconds a write waits for a lock held by another connection: the setting when it is a
// non-negative number, else the default.
double busy_timeout() {
    py::object value = py::module_::import("os").attr("environ").attr("get")(kBusyTimeoutVariable, "");
    std::string text = value.cast<std::string>();
    if (text.empty()) return kDefaultBusyTimeout;
    try {
        std::size_t used = 0;
        double seconds = std::stod(text, &used);
        if (used == text.size() && seconds >= 0 && seconds < 1e6) return seconds;
    } catch (const std::exception&) {
    }
    pykit::logger(kModule).attr("warning")("Ignoring %s=%r: not a number of seconds", kBusyTimeoutVariable, value);
    return kDefaultBusyTimeout;
}

py::object get_engine() {
    if (!global("_engine").is_none()) return global("_engine");
    std::string url = dsn();
    py::module_ sa = py::module_::import("sqlalchemy");
    // Parse the URL first: the parser's own error quotes the whole text, and a password in it
    // must not reach a message.
    bool url_ok = true;
    try {
        py::module_::import("sqlalchemy.engine").attr("make_url")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("sqlalchemy.exc").attr("ArgumentError"))) throw;
        url_ok = false;
    }
    if (!url_ok)
        pykit::raise(py::module_::import("sqlalchemy.exc").attr("ArgumentError"),
                     std::string("Could not parse the database URL given in ") + kDsnVariable);
    py::object serializer = py::module_::import("orva.db.serializer").attr("json_serializer");
    py::object engine;
    if (starts_with(url, "sqlite:")) {
        py::dict connect_args;
        connect_args["check_same_thread"] = false;
        // The driver waits out a lock for this long. A transaction takes the write lock when it
        // begins (BEGIN IMMEDIATE, before its first change): a reader upgrading to a writer while
        // another writer commits would be refused at once instead of waiting.
        connect_args["timeout"] = busy_timeout();
        connect_args["isolation_level"] = "IMMEDIATE";
        engine = sa.attr("create_engine")(url, py::arg("json_serializer") = serializer,
                                          py::arg("connect_args") = connect_args);
    } else if (starts_with(url, "postgresql")) {
        // The server's counterpart of the busy timeout: how long a statement waits for a lock.
        py::dict connect_args;
        py::object query = py::module_::import("sqlalchemy.engine").attr("make_url")(url).attr("query");
        std::string options = py::str(query.attr("get")("options", ""));
        long long ms = static_cast<long long>(busy_timeout() * 1000);
        connect_args["options"] = (options.empty() ? "" : options + " ") + "-c lock_timeout=" + std::to_string(ms);
        engine = sa.attr("create_engine")(url, py::arg("json_serializer") = serializer,
                                          py::arg("connect_args") = connect_args);
    } else {
        engine = sa.attr("create_engine")(url, py::arg("json_serializer") = serializer);
    }
    module_globals.set("_engine", engine);
    py::object on_connect = pykit::function_from(
        "_on_connect", "_on_connect", kModule, pykit::as_written("(dbapi_connection, connection_record)"), py::dict(),
        [](const pykit::Args& a) -> py::object {
            if (starts_with(dsn(), "sqlite://"))
                a["dbapi_connection"].attr("create_function")("shortuuid", 0, global("_generate_shortuuid"));
            return py::none();
        });
    py::module_::import("sqlalchemy.event").attr("listen")(engine, "connect", on_connect);
    return engine;
}

py::object get_session_factory() {
    if (global("_Session").is_none()) {
        py::module_ orm = py::module_::import("sqlalchemy.orm");
        module_globals.set("_Session", orm.attr("scoped_session")(orm.attr("sessionmaker")(py::arg("bind") = get_engine())));
    }
    return global("_Session");
}

py::object get_session() {
    py::object registry = get_session_factory();
    if (!py::bool_(global("__migrated"))) {
        py::module_::import("orva.db.migrate").attr("migrate")(global("_engine"), registry);
        module_globals.set("__migrated", py::bool_(true));
    }
    // A session left in a failed transaction (a write that failed where nobody rolled back) is
    // rolled back before the thread works with it again.
    py::object session = registry();
    if (!py::bool_(session.attr("is_active"))) session.attr("rollback")();
    return registry;
}

}  // namespace

ORVA_MODULE("orva.db.models.session", m) {
    module_globals.bind(m);
    py::module_ os = py::module_::import("os");
    py::object data_dir = py::module_::import("platformdirs")
                              .attr("user_data_dir")(py::arg("appname") = kAppName, py::arg("appauthor") = kAppAuthor);
    py::object env = os.attr("environ").attr("get")(kDsnVariable, "");
    bool have_dsn = !env.is_none() && !env.cast<std::string>().empty();
    m.attr("USER_DATA_DIR") = data_dir;
    if (!have_dsn && !os.attr("path").attr("exists")(data_dir).cast<bool>())
        os.attr("makedirs")(data_dir, py::arg("exist_ok") = true);
    py::object db_path = os.attr("path").attr("join")(data_dir, "orvacore.db");
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = have_dsn ? env : py::str("sqlite:///" + db_path.cast<std::string>());
    m.attr("_engine") = py::none();
    m.attr("_Session") = py::none();
    m.attr("__migrated") = false;

    pykit::with_doc(pykit::def(m, "_generate_shortuuid", &generate_shortuuid), "A new short unique identifier.");
    pykit::with_doc(pykit::def(m, "get_dsn", [] { return global("_dsn"); }), "The database URL of the process.");
    pykit::with_doc(pykit::def(m, "get_busy_timeout", &busy_timeout),
                    "Seconds a write waits for another connection's lock (the environment variable\n"
                    "ORVA_DB_BUSY_TIMEOUT, 30 when unset): the busy timeout of SQLite, the lock timeout\n"
                    "of PostgreSQL.");
    pykit::with_doc(pykit::def(m, "get_engine", &get_engine),
                    "The engine of the process, made on the first call.");
    pykit::with_doc(pykit::def(m, "get_session_factory", &get_session_factory),
                    "The thread-scoped session registry of the process, made on the first call.");
    pykit::with_doc(pykit::def(m, "get_session", &get_session),
                    "The thread-scoped session registry; the first call of the process migrates the\n"
                    "database. Used like a session, it acts on the calling thread's own session.");
    pykit::with_doc(pykit::def(m, "close_session", [] { get_session().attr("close")(); }),
                    "Closes the calling thread's session; the thread's next database work reopens it.");
}
