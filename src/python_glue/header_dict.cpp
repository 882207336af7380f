/*
 * Mirrors a header tree as Python dicts without recursion: the stack holds one frame for each map
 * still open, from the root down to the current one. Leaves go into the top frame's dict at once,
 * while a nested map gets its own frame and reaches its parent's dict only when complete. On
 * failure the early return lets the stack's PyRefs release the unfinished dicts.
 */
#include "python_glue/header_dict.h"

#include <string>
#include <vector>

#include "python_glue/py_ref.h"
#include "python_glue/text.h"

namespace morv::py {

namespace {

// A dict under construction and the position reached in the map it mirrors.
struct Frame {
    const HeaderMap* map;
    HeaderMap::const_iterator next;
    PyRef dict;
};

bool store(PyObject* dict, const std::string& key, PyObject* value) {
    PyRef key_text = PyRef::steal(new_text(key));
    if (!key_text) return false;
    return PyDict_SetItem(dict, key_text.get(), value) == 0;
}

}  // namespace

PyObject* header_to_python(const HeaderNode& node) {
    if (const std::string* value = node.value()) return new_text(*value);

    std::vector<Frame> stack;
    PyRef root = PyRef::steal(PyDict_New());
    if (!root) return nullptr;
    stack.push_back(Frame{node.map(), node.map()->begin(), std::move(root)});

    while (true) {
        // The push_back or pop_back below ends this reference, so nothing may use it after either.
        Frame& frame = stack.back();
        if (frame.next == frame.map->end()) {
            // This dict is complete: hand it to its parent, or return it.
            PyRef done = std::move(frame.dict);
            stack.pop_back();
            if (stack.empty()) return done.release();
            Frame& parent = stack.back();
            // parent.next still names the entry descended into: for {a: {b: 1}}, the dict holding
            // b is stored under a before the root moves on.
            if (!store(parent.dict.get(), parent.next->first, done.get())) return nullptr;
            ++parent.next;
            continue;
        }
        const HeaderNode& child = *frame.next->second;
        if (const std::string* value = child.value()) {
            PyRef text = PyRef::steal(new_text(*value));
            if (!text || !store(frame.dict.get(), frame.next->first, text.get())) return nullptr;
            ++frame.next;
        } else {
            PyRef dict = PyRef::steal(PyDict_New());
            if (!dict) return nullptr;
            const HeaderMap* map = child.map();
            stack.push_back(Frame{map, map->begin(), std::move(dict)});
        }
    }
}

}  // namespace morv::py
