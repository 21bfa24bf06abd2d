// orva.db.migrate: brings the local database up to date: creates the missing tables, gives the
// database its identifier and applies the pending SQL scripts of the package folder
// "db/migrations", recording each by file name in the table "migration".
//
// Several processes may open one database at once. Every step runs in a transaction that holds the
// schema lock (an exclusive transaction on SQLite, a transaction-scoped advisory lock on
// PostgreSQL) and first looks at what is already done, so a process that waited for another finds
// the tables, the identifier and the applied scripts in place and does nothing twice. A new
// database (none of the tables existed) gets the current schema at once, so its scripts are
// recorded as applied without running.
#include "pykit/pykit.hpp"

#include <algorithm>
#include <regex>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.db.migrate";
constexpr const char* kFolder = "db/migrations";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }
py::module_ models() { return py::module_::import("orva.db.models"); }
py::object migrations_folder() { return global("_get_sample_data_path")(kFolder); }
py::object sql(const char* statement) { return py::module_::import("sqlalchemy").attr("text")(statement); }

// Advisory lock key of schema changes on PostgreSQL ("orva").
constexpr long long kSchemaLockKey = 0x6f727661;

// Begins the session's next transaction holding the schema lock. Ends with the transaction.
void lock_schema(py::object session) {
    std::string dialect = py::str(session.attr("get_bind")().attr("dialect").attr("name"));
    if (dialect == "sqlite") {
        session.attr("execute")(sql("BEGIN EXCLUSIVE"));
    } else if (dialect == "postgresql") {
        py::dict params;
        params["key"] = kSchemaLockKey;
        session.attr("execute")(sql("SELECT pg_advisory_xact_lock(:key)"), params);
    }
}

bool is_web_api() { return py::module_::import("sys").attr("modules").contains("orva_web_api"); }

// The scripts that apply to this process: the web variants only in the web service.
py::list applicable(py::object migration_path) {
    bool web = is_web_api();
    py::list out;
    for (py::handle m : global("get_available_migrations")(migration_path))
        if (web || !m.attr("webapi").cast<bool>()) out.append(m);
    return out;
}

py::list get_available_migrations(py::object migration_path) {
    py::object record = global("Migration");
    static const std::regex digits("\\d+");
    struct Entry {
        std::string name;
        long long version;
        bool webapi;
    };
    std::vector<Entry> entries;
    for (py::handle path : migration_path.attr("glob")("*.sql")) {
        std::string name = path.attr("name").cast<std::string>();
        std::smatch match;
        // Every script carries its version number; a name without one is no script of ours.
        if (!std::regex_search(name, match, digits)) continue;
        bool webapi = name.size() >= 11 && name.compare(name.size() - 11, 11, ".webapi.sql") == 0;
        entries.push_back({name, std::stoll(match.str()), webapi});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.version != b.version ? a.version < b.version : (!a.webapi && b.webapi);
    });
    py::list out;
    for (const auto& e : entries)
        out.append(record(py::arg("name") = e.name, py::arg("version") = e.version, py::arg("webapi") = e.webapi));
    return out;
}

py::set get_applied_migrations(py::object session, py::object all_migrations, bool is_web) {
    py::module_ sa = py::module_::import("sqlalchemy");
    py::module_ db = models();
    py::set applied;
    py::object legacy = session.attr("execute")(sa.attr("select")(db.attr("SchemaVersion")).attr("limit")(1))
                            .attr("scalars")()
                            .attr("first")();
    if (!legacy.is_none()) {
        py::object max_version = legacy.attr("version");
        for (py::handle m : all_migrations) {
            if (m.attr("webapi").cast<bool>() && !is_web) continue;
            std::string name = m.attr("name").cast<std::string>();
            if (name.rfind("version", 0) == 0 && m.attr("version").attr("__le__")(max_version).cast<bool>())
                applied.add(py::str(name));
        }
    }
    for (py::handle name : session.attr("execute")(sa.attr("select")(db.attr("Migration").attr("name")))
                               .attr("scalars")()
                               .attr("all")())
        applied.add(name);
    return applied;
}

void execute_sql_file(py::object session, py::object filename) {
    py::object path = migrations_folder() / filename;
    py::object file = py::module_::import("builtins").attr("open")(path);
    py::object script;
    try {
        script = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    py::object text = py::module_::import("sqlalchemy").attr("text");
    for (py::handle piece : script.attr("split")(";")) {
        if (py::len(piece.attr("strip")()) == 0) continue;
        session.attr("execute")(text(piece));
    }
}

// The name of the project that the current-project setting points at, when a row holds it.
py::object current_project_name(py::object session) {
    py::module_ db = models();
    py::object id = db.attr("Config").attr("get_current_project_id")(session);
    if (!py::isinstance<py::str>(id)) return py::none();
    py::object project = db.attr("Project");
    py::object query = py::module_::import("sqlalchemy").attr("select")(project.attr("name")).attr("where")(
        project.attr("id").attr("__eq__")(id));
    return session.attr("execute")(query).attr("scalar_one_or_none")();
}

// A script that merges projects of one name into the one it keeps removes the others: a
// current-project setting that pointed at a removed one points at the kept one of its name.
void repoint_current_project(py::object session, py::handle name_before) {
    if (name_before.is_none() || !current_project_name(session).is_none()) return;
    py::module_ db = models();
    py::object project = db.attr("Project");
    py::object query = py::module_::import("sqlalchemy")
                           .attr("select")(project.attr("id"))
                           .attr("where")(project.attr("name").attr("__eq__")(name_before))
                           .attr("order_by")(project.attr("id"))
                           .attr("limit")(1);
    py::object kept = session.attr("execute")(query).attr("scalar_one_or_none")();
    if (kept.is_none()) return;
    py::object config = db.attr("Config");
    session.attr("get")(config, config.attr("CURRENT_PROJECT")).attr("value") = kept;
}

// Each pending script runs in a transaction of its own under the schema lock, after checking that
// no other process applied it meanwhile; a failing script is rolled back and stops the run, and the
// scripts before it stay applied.
void apply_migrations_in_folder(py::object session, py::object migration_path) {
    py::list migrations = global("get_available_migrations")(migration_path);
    bool web = is_web_api();
    py::object table = models().attr("Migration");
    py::set applied = global("get_applied_migrations")(session, migrations, web);
    session.attr("rollback")();
    for (py::handle migration : applicable(migration_path)) {
        py::object name = migration.attr("name");
        if (applied.contains(name)) continue;
        try {
            lock_schema(session);
            if (!py::set(global("get_applied_migrations")(session, migrations, web)).contains(name)) {
                if (web) global("log").attr("info")("Applying %s", name);
                py::object current = current_project_name(session);
                global("execute_sql_file")(session, name);
                repoint_current_project(session, current);
                session.attr("add")(table(py::arg("name") = name));
            }
            session.attr("commit")();
        } catch (py::error_already_set&) {
            try {
                session.attr("rollback")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
    }
}

// Creates the missing tables and the database identifier under the schema lock; on a new database
// records every script as applied, as its tables are made current.
void create_schema(py::object session, py::object migration_path) {
    py::module_ db = models();
    py::module_ sa = py::module_::import("sqlalchemy");
    lock_schema(session);
    py::object connection = session.attr("connection")();
    py::set existing(sa.attr("inspect")(connection).attr("get_table_names")());
    bool new_install = true;
    for (py::handle t : db.attr("Base").attr("metadata").attr("sorted_tables"))
        if (existing.contains(t.attr("name"))) new_install = false;
    db.attr("Base").attr("metadata").attr("create_all")(py::arg("bind") = connection);
    py::object config = db.attr("Config");
    py::object key = config.attr("UUID");
    if (config.attr("get")(session, key).is_none())
        session.attr("add")(config(py::arg("key") = key, py::arg("value") = py::str(py::module_::import("uuid").attr("uuid1")())));
    if (new_install) {
        py::object table = db.attr("Migration");
        for (py::handle migration : applicable(migration_path)) session.attr("add")(table(py::arg("name") = migration.attr("name")));
    }
    session.attr("commit")();
}

// Whether the database holds every table, its identifier and every script already: then opening
// it takes no lock (a writer holding the file does not delay it).
bool schema_current(py::object session, py::object migration_path) {
    py::module_ db = models();
    py::set existing(py::module_::import("sqlalchemy").attr("inspect")(session.attr("connection")()).attr("get_table_names")());
    for (py::handle t : db.attr("Base").attr("metadata").attr("sorted_tables"))
        if (!existing.contains(t.attr("name"))) return false;
    py::object config = db.attr("Config");
    if (config.attr("get")(session, config.attr("UUID")).is_none()) return false;
    py::set applied = global("get_applied_migrations")(session, global("get_available_migrations")(migration_path),
                                                       is_web_api());
    for (py::handle m : applicable(migration_path))
        if (!applied.contains(m.attr("name"))) return false;
    return true;
}

void migrate(py::object, py::object session_class) {
    py::object session = session_class().attr("__enter__")();
    try {
        // Work left open in the session would keep the lock from being taken.
        session.attr("rollback")();
        py::object folder = migrations_folder();
        bool current = schema_current(session, folder);
        session.attr("rollback")();
        if (current) {
            session.attr("__exit__")(py::none(), py::none(), py::none());
            return;
        }
        try {
            create_schema(session, folder);
        } catch (py::error_already_set&) {
            session.attr("rollback")();
            throw;
        }
        global("apply_migrations_in_folder")(session, folder);
    } catch (py::error_already_set& e) {
        session.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    session.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

ORVA_MODULE("orva.db.migrate", m) {
    module_globals.bind(m);
    m.attr("log") = pykit::logger(kModule);
    pykit::import_names(m, "orva.utils", {"_get_sample_data_path"});
    pykit::import_names(m, "pathlib", {"Path"});
    pykit::import_names(m, "sqlalchemy.orm", {"Session"});

    pykit::DataclassBuilder(m, "Migration")
        .doc("A migration script of a migrations folder.")
        .field("name", py::str("str"))
        .field("version", py::str("int"))
        .field("webapi", py::str("bool"))
        .frozen()
        .build();

    using pykit::Args;
    using pykit::as_written;
    pykit::with_doc(pykit::define(m, "migrate", as_written("(engine, SessionClass: 'Session') -> None"),
                                  [](const Args& a) { migrate(a["engine"], a["SessionClass"]); }),
                    "Connect to the db and ensure the tables are current");
    pykit::with_doc(pykit::define(m, "apply_migrations_in_folder",
                                  as_written("(session: 'Session', migration_path: 'Path') -> None"),
                                  [](const Args& a) { apply_migrations_in_folder(a["session"], a["migration_path"]); }),
                    "Apply all migrations missing from folder");
    pykit::with_doc(pykit::define(m, "get_available_migrations",
                                  as_written("(migration_path: 'Path') -> 'list[Migration]'"),
                                  [](const Args& a) { return get_available_migrations(a["migration_path"]); }),
                    "Find a list of migration files ordered by (version, webapi)");
    pykit::with_doc(pykit::define(m, "get_applied_migrations",
                                  as_written("(session: 'Session', all_migrations: 'list[Migration]', is_web: bool) "
                                             "-> 'set[str]'"),
                                  [](const Args& a) {
                                      return get_applied_migrations(a["session"], a["all_migrations"],
                                                                    a.get<bool>("is_web"));
                                  }),
                    "Which migrations have been applied already?");
    pykit::with_doc(pykit::define(m, "execute_sql_file", as_written("(session: 'Session', filename: str) -> None"),
                                  [](const Args& a) { execute_sql_file(a["session"], a["filename"]); }),
                    "Execute a SQL file from the db/migrations folder");
}
