// orva.saas.serialize: one database row and every row reachable from it through the mappings'
// relationships, as a record tree: table name -> row identifier -> one flat entry of columns and
// record references. Each reached row appears once; links are references, never nested copies.
#include "pykit/pykit.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.saas.serialize";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

// The JSON module the request library encodes bodies with; imported at the first upload.
py::object upload_json() { return py::module_::import("requests").attr("compat").attr("json"); }

py::dict record_ref(py::object row) {
    py::dict ref;
    ref["__tablename__"] = row.attr("__tablename__");
    ref["id"] = row.attr("id");
    return ref;
}

// Converts one column value; false when the column gets no member (byte strings).
bool convert(py::object value, py::object& out) {
    if (py::isinstance(value, py::module_::import("datetime").attr("datetime"))) {
        out = value.attr("isoformat")();
    } else if (py::isinstance(value, py::module_::import("enum").attr("Enum"))) {
        out = value.attr("name");
    } else if (py::isinstance<py::bytes>(value)) {
        return false;
    } else if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr()))) {
        out = py::str(value);
    } else {
        out = value;
    }
    return true;
}

bool is_ignored(py::handle tablename, py::handle key) {
    return global("IGNORE_RELATIONS").attr("__contains__")(py::make_tuple(tablename, key)).cast<bool>();
}

py::object mapper_of(py::object record) {
    py::object tablename = record.attr("__tablename__");
    py::object cache = global("inspection_cache");
    if (!cache.attr("__contains__")(tablename).cast<bool>())
        cache[tablename] = py::module_::import("sqlalchemy").attr("inspect")(py::type::of(record));
    return cache[tablename];
}

bool is_excluded(py::handle exclude, py::handle row) {
    return exclude.attr("__contains__")(py::type::of(row)).cast<bool>();
}

// The entry of one row: its columns, then the references of its followed relationships. Every
// related row that is not excluded is handed to `reached` in the order of the walk; a collection
// holding an excluded row gets no member (the rows before it were reached all the same).
template <typename Reached>
py::dict row_entry(py::object record, py::handle exclude, Reached&& reached) {
    py::object tablename = record.attr("__tablename__");
    py::object mapper = mapper_of(record);
    py::dict entry;
    for (py::handle column : mapper.attr("columns")) {
        py::object name = column.attr("name");
        py::object value;
        if (convert(py::getattr(record, name), value)) entry[name] = value;
    }
    for (py::handle relation : mapper.attr("relationships")) {
        py::object key = relation.attr("key");
        if (is_ignored(tablename, key)) continue;
        py::object related = py::getattr(record, key);
        if (related.is_none()) continue;
        if (relation.attr("uselist").cast<bool>()) {
            py::list refs;
            bool cut = false;
            for (py::handle item : related) {
                if (is_excluded(exclude, item)) {
                    cut = true;
                    break;
                }
                py::object row = py::reinterpret_borrow<py::object>(item);
                reached(row);
                refs.append(record_ref(row));
            }
            if (!cut) entry[key] = refs;
        } else if (!is_excluded(exclude, related)) {
            reached(related);
            entry[key] = record_ref(related);
        }
    }
    return entry;
}

py::object create_object_tree(py::object record, py::object exclude, py::object tree) {
    if (exclude.is_none()) exclude = py::set();
    if (tree.is_none()) {
        tree = py::dict();
    } else if (is_excluded(exclude, record)) {
        PyErr_SetNone(global("ExcludedRecord").ptr());
        throw py::error_already_set();
    }
    py::object tablename = record.attr("__tablename__");
    py::object id = record.attr("id");
    if (tree.attr("__contains__")(tablename).cast<bool>() && tree[tablename].attr("__contains__")(id).cast<bool>())
        return tree;
    py::object table = tree.attr("setdefault")(tablename, py::dict());
    table.attr("setdefault")(id, py::dict());
    py::object self = global("create_object_tree");
    table[id] = row_entry(record, exclude, [&](py::object row) { self(row, py::arg("exclude") = exclude, py::arg("_tree") = tree); });
    return tree;
}

// -----------------------------------------------------------------------------------------------
// The upload's tree as JSON text, from rows whose JSON is built once.
//
// Each row's entry is kept as the JSON text it encodes to, with the rows the walk reaches from it,
// until the row changes: a flushed insert, update or delete drops the row and every row whose
// collections may hold it (found through the foreign key that links them, or, for a join of
// another form, the whole table of the holder), and drops them again when the session's transaction
// ends (committed, rolled back or closed), so that no other session keeps what it read in between.
// Rows changed by other processes are not seen; rows pending in the session (not yet flushed) make
// the upload build the tree in full.

struct Reach {
    std::string key;
    std::string table;
    py::object id;
};

struct Row {
    std::string table;
    std::string text;             // the row's member of its table: "<id>": {entry}
    std::vector<Reach> reached;   // in the order of the walk
};

using RowPtr = std::shared_ptr<const Row>;

struct UploadCache {
    std::unordered_map<std::string, RowPtr> rows;
    std::unordered_map<std::string, std::unordered_set<std::string>> keys_of_table;
    std::uint64_t changes = 0;            // every drop counts
    py::object exclude = py::none();      // the exclusion and ignored relations the rows were built with
    py::object ignored = py::none();
};

UploadCache& upload_cache() {
    static auto* cache = new UploadCache();  // kept for the life of the process
    return *cache;
}

std::string row_key(const std::string& table, py::handle id) { return table + '\x1f' + py::repr(id).cast<std::string>(); }

void drop_row(const std::string& key) {
    UploadCache& cache = upload_cache();
    cache.rows.erase(key);
    ++cache.changes;
}

void drop_table(const std::string& table) {
    UploadCache& cache = upload_cache();
    auto found = cache.keys_of_table.find(table);
    if (found != cache.keys_of_table.end()) {
        for (const auto& key : found->second) cache.rows.erase(key);
        cache.keys_of_table.erase(found);
    }
    ++cache.changes;
}

void drop_all() {
    UploadCache& cache = upload_cache();
    cache.rows.clear();
    cache.keys_of_table.clear();
    ++cache.changes;
}

// What a change of a row of `mapper` drops besides the row: for each relationship of another row
// that may hold it, the holder's table and the attribute (of the changed row) naming the holder's
// key, or no attribute when the holder is not found that way.
py::list holders_of(py::handle mapper) {
    py::dict known = global("_holders");
    if (known.contains(mapper)) return known[mapper];
    py::list holders;
    py::object many_to_one = py::module_::import("sqlalchemy.orm").attr("MANYTOONE");
    py::object table = mapper.attr("local_table");
    for (py::handle other : mapper.attr("registry").attr("mappers")) {
        for (py::handle relation : other.attr("relationships")) {
            if (!mapper.attr("isa")(relation.attr("mapper")).cast<bool>() || py::object(relation.attr("direction")).is(many_to_one))
                continue;
            py::object holder = other.attr("class_").attr("__tablename__");
            py::list pairs(relation.attr("local_remote_pairs"));
            py::object attribute = py::none();
            if (pairs.size() == 1 && relation.attr("secondary").is_none()) {
                py::tuple pair(pairs[0]);
                if (pykit::truthy(pair[0].attr("primary_key")) && py::object(pair[1].attr("table")).is(table))
                    attribute = mapper.attr("get_property_by_column")(pair[1]).attr("key");
            }
            holders.append(py::make_tuple(holder, attribute));
        }
    }
    known[mapper] = holders;
    return holders;
}

// Drops a changed row and its holders; returns what it dropped, so that the end of the
// transaction can drop it again.
py::list drop_changed(py::handle mapper, py::handle target) {
    py::list dropped;
    py::object id = py::getattr(target, "id", py::none());
    std::string table = py::str(target.attr("__tablename__")).cast<std::string>();
    if (id.is_none()) {
        drop_table(table);
        dropped.append(py::make_tuple(table, py::none()));
    } else {
        drop_row(row_key(table, id));
        dropped.append(py::make_tuple(table, id));
    }
    py::object history = py::module_::import("sqlalchemy.orm.attributes").attr("get_history");
    for (py::handle holder : holders_of(mapper)) {
        py::tuple spec = py::reinterpret_borrow<py::tuple>(holder);
        std::string holder_table = py::str(spec[0]).cast<std::string>();
        if (spec[1].is_none()) {
            drop_table(holder_table);
            dropped.append(py::make_tuple(spec[0], py::none()));
            continue;
        }
        py::object values = history(target, spec[1]).attr("sum")();
        for (py::handle value : values) {
            if (value.is_none()) continue;
            drop_row(row_key(holder_table, value));
            dropped.append(py::make_tuple(spec[0], value));
        }
    }
    return dropped;
}

constexpr const char* kPendingDrops = "orva.saas.serialize.dropped";

void row_changed(py::object mapper, py::object, py::object target) {
    py::list dropped = drop_changed(mapper, target);
    py::object session = py::module_::import("sqlalchemy.orm").attr("object_session")(target);
    if (session.is_none()) return;
    session.attr("info").attr("setdefault")(kPendingDrops, py::list()).attr("extend")(dropped);
}

void transaction_ended(py::object session, py::object transaction) {
    if (!py::object(transaction.attr("parent")).is_none()) return;  // a savepoint: the transaction goes on
    py::object dropped = session.attr("info").attr("pop")(kPendingDrops, py::none());
    if (dropped.is_none()) return;
    for (py::handle item : dropped) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string table = py::str(pair[0]).cast<std::string>();
        if (pair[1].is_none())
            drop_table(table);
        else
            drop_row(row_key(table, pair[1]));
    }
}

// The JSON text of a member key, as the encoder writes the key `id` of a mapping.
std::string key_text(py::handle id) {
    py::dict one;
    one[id] = 0;
    std::string text = upload_json().attr("dumps")(one).cast<std::string>();
    return text.substr(1, text.size() - 5);
}

std::string json_text(py::handle value) {
    try {
        return upload_json().attr("dumps")(value, py::arg("allow_nan") = false).cast<std::string>();
    } catch (py::error_already_set& e) {
        // As the request library reports a body it cannot encode.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object error = e.value();
        PyErr_SetObject(py::module_::import("requests").attr("exceptions").attr("InvalidJSONError").ptr(),
                        py::make_tuple(error).ptr());
        throw py::error_already_set();
    }
}

class UploadWalk {
public:
    UploadWalk(py::object session, py::object registry, py::object exclude, bool keep, bool fresh)
        : session_(std::move(session)), registry_(std::move(registry)), exclude_(std::move(exclude)), keep_(keep),
          fresh_(fresh), changes_(upload_cache().changes) {}

    void visit(const std::string& key, const std::string& table, py::object id, py::object record) {
        if (!seen_.insert(key).second) return;
        auto at = table_index_.find(table);
        if (at == table_index_.end()) {
            at = table_index_.emplace(table, order_.size()).first;
            order_.push_back({table, {}});
        }
        RowPtr row = find(key);
        if (!row) row = build(key, table, id, record);
        order_[at->second].second.push_back(row);
        for (const auto& next : row->reached) {
            auto object = objects_.find(next.key);
            visit(next.key, next.table, next.id, object == objects_.end() ? py::object(py::none()) : object->second);
        }
    }

    std::string text() const {
        std::string out = "{";
        for (std::size_t t = 0; t < order_.size(); ++t) {
            if (t) out += ", ";
            out += json_text(py::str(order_[t].first));
            out += ": {";
            const auto& rows = order_[t].second;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                if (r) out += ", ";
                out += rows[r]->text;
            }
            out += "}";
        }
        return out + "}";
    }

private:
    RowPtr find(const std::string& key) {
        auto& rows = upload_cache().rows;
        auto cached = rows.find(key);
        return cached == rows.end() ? nullptr : cached->second;
    }

    RowPtr build(const std::string& key, const std::string& table, py::object id, py::object record) {
        if (record.is_none()) {
            record = session_.attr("get")(class_of(table), id);
        } else if (keep_ && !fresh_) {
            // What is kept must be read now: a state loaded earlier in the session's transaction may
            // predate another session's commit.
            session_.attr("expire")(record);
        }
        auto row = std::make_shared<Row>();
        row->table = table;
        py::dict entry = row_entry(record, exclude_, [&](py::object reached) {
            std::string reached_table = py::str(reached.attr("__tablename__")).cast<std::string>();
            py::object reached_id = reached.attr("id");
            std::string reached_key = row_key(reached_table, reached_id);
            objects_.emplace(reached_key, reached);
            row->reached.push_back({reached_key, reached_table, reached_id});
        });
        row->text = key_text(id) + ": " + json_text(entry);
        UploadCache& cache = upload_cache();
        // Rows are kept only when nothing changed while they were read.
        if (keep_ && cache.changes == changes_) {
            cache.keys_of_table[table].insert(key);
            cache.rows.insert_or_assign(key, row);
        }
        return row;
    }

    py::object class_of(const std::string& table) {
        if (classes_.is_none()) {
            classes_ = py::dict();
            for (py::handle mapper : registry_.attr("mappers")) {
                py::object cls = mapper.attr("class_");
                py::object name = py::getattr(cls, "__tablename__", py::none());
                if (!name.is_none() && !classes_.contains(name)) classes_[name] = cls;
            }
        }
        return classes_[py::str(table)];
    }

    py::object session_;
    py::object registry_;
    py::object exclude_;
    bool keep_;
    bool fresh_;
    std::uint64_t changes_;
    py::object classes_ = py::none();
    std::unordered_set<std::string> seen_;
    std::unordered_map<std::string, std::size_t> table_index_;
    std::vector<std::pair<std::string, std::vector<RowPtr>>> order_;
    std::unordered_map<std::string, py::object> objects_;
};

// The JSON text of `create_object_tree(record, exclude=exclude)`, as the request library encodes
// it; `record` is in a session. `fresh` tells that the session's transaction began after the
// caller's last look, so that every row it reads comes as committed.
std::string upload_tree_json(py::object record, py::object exclude, bool fresh) {
    py::object session = py::module_::import("sqlalchemy.orm").attr("object_session")(record);
    bool pending = session.is_none() || pykit::truthy(session.attr("new")) || pykit::truthy(session.attr("dirty")) ||
                   pykit::truthy(session.attr("deleted"));
    if (pending) return json_text(global("create_object_tree")(record, py::arg("exclude") = exclude));
    UploadCache& cache = upload_cache();
    py::object ignored = global("IGNORE_RELATIONS");
    if (cache.exclude.is_none() || !cache.exclude.equal(exclude) || !cache.ignored.is(ignored)) {
        drop_all();
        cache.exclude = py::set(exclude);
        cache.ignored = ignored;
    }
    // Rows changed by the session's open transaction are read, not kept.
    bool keep = !session.attr("info").attr("__contains__")(kPendingDrops).cast<bool>();
    UploadWalk walk(session, mapper_of(record).attr("registry"), exclude, keep, fresh);
    std::string table = py::str(record.attr("__tablename__")).cast<std::string>();
    // The identity of a stored row is known without reading it.
    py::object identity = py::module_::import("sqlalchemy.orm.attributes").attr("instance_state")(record).attr("identity");
    py::object id = identity.is_none() || py::len(identity) != 1 ? py::object(record.attr("id")) : py::object(identity[py::int_(0)]);
    walk.visit(row_key(table, id), table, id, record);
    return walk.text();
}

}  // namespace

ORVA_MODULE("orva.saas.serialize", m) {
    module_globals.bind(m);
    py::object inf = py::float_(INFINITY);
    m.attr("BAD_FLOATS") = py::make_tuple(inf, py::float_(-INFINITY), py::float_(NAN));
    m.attr("IGNORE_RELATIONS") = py::make_tuple(py::make_tuple("project", "snapshots"));
    m.attr("inspection_cache") = py::dict();
    pykit::make_exception(m, "ExcludedRecord", PyExc_Exception,
                          "Indicates a record should not be included in the serialisation");
    using pykit::Args;
    using pykit::as_written;
    pykit::define(m, "_record_ref", as_written("(row)"), [](const Args& a) { return record_ref(a["row"]); });
    pykit::define(m, "create_object_tree", as_written("(record, exclude=None, _tree=None)"),
                  [](const Args& a) { return create_object_tree(a["record"], a["exclude"], a["_tree"]); });

    // The upload's JSON, from rows encoded once; the listeners keep the encoded rows current.
    // `_json` is looked up at first use, so that the request library loads with the first upload.
    pykit::define(m, "__getattr__", as_written("(name)"), [](const Args& a) -> py::object {
        auto name = a.get<py::str>("name");
        if (name.equal(py::str("_json"))) return upload_json();
        pykit::raise_no_module_attribute(kModule, name);
    });
    m.attr("_holders") = py::dict();
    pykit::define(m, "_upload_tree_json", as_written("(record, exclude, fresh)"), [](const Args& a) {
        return upload_tree_json(a["record"], a["exclude"], a.get<bool>("fresh"));
    });
    pykit::define(m, "_row_changed", as_written("(mapper, connection, target)"),
                  [](const Args& a) { row_changed(a["mapper"], a["connection"], a["target"]); });
    pykit::define(m, "_transaction_ended", as_written("(session, transaction)"),
                  [](const Args& a) { transaction_ended(a["session"], a["transaction"]); });
    py::object listen = py::module_::import("sqlalchemy.event").attr("listen");
    py::object mapper_class = py::module_::import("sqlalchemy.orm").attr("Mapper");
    for (const char* change : {"after_insert", "after_update", "after_delete"})
        listen(mapper_class, change, m.attr("_row_changed"));
    py::object session_class = py::module_::import("sqlalchemy.orm").attr("Session");
    listen(session_class, "after_transaction_end", m.attr("_transaction_ended"));
}
