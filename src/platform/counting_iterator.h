#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace qk {

// Work allowed to one expression over one text, in characters examined.
// Ordinary pages need a few examinations per character and expression; a
// hostile page (a megabyte of unclosed tags) would need billions. Past the
// budget the search throws TooComplex, so no thread hangs on one page.
inline constexpr std::ptrdiff_t BudgetPerCharacter = 100;
inline constexpr std::ptrdiff_t BudgetBase = 1'000'000;

template <typename Char>
[[nodiscard]] std::ptrdiff_t budgetFor(const std::basic_string<Char>& text) {
    return BudgetBase + BudgetPerCharacter * static_cast<std::ptrdiff_t>(text.size());
}

class TooComplex : public std::runtime_error {
public:
    TooComplex() : std::runtime_error("the page is too complex to search") {}
};

// Thrown when the search was asked to stop (the run was stopped). Not a
// runtime_error, so that it is never taken for a page that is too complex.
class SearchStopped : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "the search was stopped"; }
};

// How many characters are examined between two looks at the stop request.
inline constexpr std::ptrdiff_t StopCheckInterval = 4096;

// A pointer into a text that counts every character a regular-expression
// matcher examines against a shared budget; give it to the matcher in place of
// the text's own iterators. With a stop token, a long search also ends with
// SearchStopped soon after a stop is requested: the token is looked at every
// StopCheckInterval characters, so a search costs no more than it did.
// The budget and the token must outlive every copy of the iterator.
template <typename Char>
class BasicCountingIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Char;
    using difference_type = std::ptrdiff_t;
    using pointer = const Char*;
    using reference = const Char&;

    BasicCountingIterator() = default;
    BasicCountingIterator(const Char* position, std::ptrdiff_t* budget, const std::stop_token* stop = nullptr)
        : m_position(position), m_budget(budget), m_stop(stop) {}

    reference operator*() const {
        if (--*m_budget < 0) throw TooComplex();
        if (m_stop && *m_budget % StopCheckInterval == 0 && m_stop->stop_requested()) throw SearchStopped();
        return *m_position;
    }
    reference operator[](difference_type n) const { return *(*this + n); }
    BasicCountingIterator& operator++() {
        ++m_position;
        return *this;
    }
    BasicCountingIterator operator++(int) {
        BasicCountingIterator old = *this;
        ++m_position;
        return old;
    }
    BasicCountingIterator& operator--() {
        --m_position;
        return *this;
    }
    BasicCountingIterator operator--(int) {
        BasicCountingIterator old = *this;
        --m_position;
        return old;
    }
    BasicCountingIterator& operator+=(difference_type n) {
        m_position += n;
        return *this;
    }
    BasicCountingIterator& operator-=(difference_type n) {
        m_position -= n;
        return *this;
    }
    friend BasicCountingIterator operator+(BasicCountingIterator it, difference_type n) { return it += n; }
    friend BasicCountingIterator operator+(difference_type n, BasicCountingIterator it) { return it += n; }
    friend BasicCountingIterator operator-(BasicCountingIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const BasicCountingIterator& a, const BasicCountingIterator& b) {
        return a.m_position - b.m_position;
    }
    friend bool operator==(const BasicCountingIterator& a, const BasicCountingIterator& b) {
        return a.m_position == b.m_position;
    }
    friend auto operator<=>(const BasicCountingIterator& a, const BasicCountingIterator& b) {
        return a.m_position <=> b.m_position;
    }
    [[nodiscard]] const Char* base() const { return m_position; }

private:
    const Char* m_position = nullptr;
    std::ptrdiff_t* m_budget = nullptr;
    const std::stop_token* m_stop = nullptr;
};

using CountingIterator = BasicCountingIterator<wchar_t>;

}  // namespace qk
