#pragma once
// Contexts, scenes and simulators that an entry needs, taken as pointers so a
// None reaches the body: pybind11 3 turns a None given for a reference parameter
// into an argument mismatch (TypeError), while these entries answer it with the
// reference-cast error's RuntimeError, naming the entry and the class it needs.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace qaro::module {

template <typename T>
T& required(T* object, const char* entry) {
    if (object == nullptr) {
        const std::string name = pybind11::type::of<T>().attr("__name__").template cast<std::string>();
        const bool vowel = std::string("AEIOU").find(name.front()) != std::string::npos;
        throw std::runtime_error(std::string(entry) + (vowel ? " needs an " : " needs a ") + name + ", not None");
    }
    return *object;
}

}  // namespace qaro::module
