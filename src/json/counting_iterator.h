#pragma once

#include <cstddef>
#include <iterator>

// Walks text for nlohmann's SAX parser and counts the characters the lexer has taken, so that a
// parse can tell where each value ended or where an error stands.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, std::size_t* count) : m_p(p), m_count(count) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        if (m_count)
            ++*m_count;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

private:
    const char* m_p = nullptr;
    std::size_t* m_count = nullptr;
};
