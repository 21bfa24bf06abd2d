// orva.datasets.pandas.base_pandas_dataset, `query_eval`: the positional row mask of a segment
// condition on a table, as a NumPy boolean array.
//
// The conditions come from the segment trees: clauses that compare one column (its name in
// backquotes) with one literal, each optionally preceded by `not`, joined by `and`; texts in single
// or double quotes. They are read and evaluated by the native condition engine, never by pandas.
// A name the table lacks fails with KeyError. For text the engine cannot read, the clauses are
// looked at word by word to say what is wrong: a clause of fewer than three words (an empty
// condition, a trailing `and`) fails with IndexError, a value that is neither quoted text nor a
// number with ValueError, an unknown operator with ValueError 'Unknown operator "<op>"'.
#include "kernels/conditions.hpp"
#include "orva/datasets/conditions.hpp"
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

#include <array>
#include <cctype>

namespace py = pybind11;
namespace kc = orva::kernels::conditions;

namespace {

std::string utf8(py::handle text) { return py::bytes(text.attr("encode")("utf-8", "surrogatepass")); }

py::str from_utf8(const std::string& text) { return py::bytes(text).attr("decode")("utf-8", "surrogatepass"); }

// The words of each clause: blanks separate words and the word `and` separates clauses, except
// inside quotes and backquotes.
std::vector<std::vector<std::string>> clauses_of(std::string_view text) {
    std::vector<std::vector<std::string>> clauses(1);
    std::string word;
    auto end_word = [&] {
        if (word == "and")
            clauses.emplace_back();
        else if (!word.empty())
            clauses.back().push_back(word);
        word.clear();
    };
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            word += c;
            if (c == '\\' && quote != '`' && i + 1 < text.size())
                word += text[++i];
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            word += c;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            end_word();
        } else {
            word += c;
        }
    }
    end_word();
    return clauses;
}

// Raises the error that says why the engine could not read `text`.
[[noreturn]] void reject(py::handle aquery, std::string_view text) {
    static constexpr std::array<std::string_view, 6> kOperators{"==", "<", "<=", ">", ">=", "!="};
    py::module_ builtins = py::module_::import("builtins");
    for (const auto& words : clauses_of(text)) {
        if (words.size() < 3) pykit::raise(PyExc_IndexError, "list index out of range");
        const std::size_t first = words.size() == 3 ? 0 : 1;
        const std::string& op = words[first + 1];
        const std::string& value = words[first + 2];
        // The value is read before the operator is looked at.
        if (value.front() != '"' && value.front() != '\'' && value != "True" && value != "False")
            builtins.attr(value.find('.') != std::string::npos ? "float" : "int")(from_utf8(value));
        if (std::find(kOperators.begin(), kOperators.end(), op) == kOperators.end())
            pykit::raise(PyExc_ValueError, "Unknown operator \"" + op + "\"");
    }
    pykit::raise(PyExc_ValueError, "Cannot read the condition " + py::repr(aquery).cast<std::string>());
}

py::object query_eval(py::object df, py::str aquery) {
    const std::string text = utf8(aquery);
    std::optional<kc::Condition> condition = kc::parse(text);
    if (!condition) reject(aquery, text);
    py::object columns = df.attr("columns");
    for (const std::string& name : condition->names) {
        py::str column = from_utf8(name);
        int found = PySequence_Contains(columns.ptr(), column.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) {
            PyErr_SetObject(PyExc_KeyError, column.ptr());
            throw py::error_already_set();
        }
    }
    std::optional<py::object> mask = orva::conditions::evaluate(df, aquery);
    if (!mask) reject(aquery, text);
    return mask->attr("to_numpy")(py::arg("dtype") = py::module_::import("numpy").attr("bool_"));
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "query", m) {
    pykit::define(m, "query_eval", "(df: pd.DataFrame, aquery: str) -> np.ndarray", [](const pykit::Args& a) {
        py::object aquery = a["aquery"];
        if (!PyUnicode_Check(aquery.ptr()))
            pykit::raise(PyExc_TypeError, std::string("query_eval() argument 'aquery' must be str, not ") +
                                              Py_TYPE(aquery.ptr())->tp_name);
        return query_eval(a["df"], py::reinterpret_borrow<py::str>(aquery));
    });
}
