// A CSV tokenizer that knows nothing of datasets: the records of a list of lines by the strict
// splitting rules (a value bare, or quoted with its quotation marks doubled; a quoted value left open
// at a line's end goes on in the next lines), each record's values as views into the lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

// The values of one record as read. A value written bare, or quoted within one line without a
// doubled quotation mark, is a view into its line; one that had to be rebuilt (a doubled mark, a
// value going on in the next line) is held in a text of its own. Both are reused from record to
// record: reading a file allocates nothing per value.
class CsvValues {
public:
    size_t size() const { return count_; }
    std::string_view operator[](size_t k) const { return views_[k]; }
    const std::string_view* data() const { return views_.data(); }

    void clear()
    {
        count_ = 0;
        rebuiltCount_ = 0;
    }

    // The next value, as a view into a line that outlives the record.
    void addView(std::string_view value)
    {
        if (count_ == views_.size())
            views_.resize(count_ * 2 + 8);
        views_[count_++] = value;
    }
    // The next value, to be rebuilt in its own text.
    std::string& addText()
    {
        addView({});
        return nextText(count_ - 1);
    }
    // The last value's own text, to go on with it.
    std::string& lastText()
    {
        const size_t k = count_ - 1;
        if (rebuiltCount_ > 0 && rebuilt_[rebuiltCount_ - 1] == k)
            return texts_[rebuiltCount_ - 1];
        std::string& text = nextText(k);
        text.assign(views_[k]);
        return text;
    }
    // Whether value k was rebuilt in a text of its own (it is not a view into a line).
    bool rebuilt(size_t k) const
    {
        for (size_t r = 0; r < rebuiltCount_; ++r)
            if (rebuilt_[r] == k)
                return true;
        return false;
    }
    // Points the rebuilt values' views at their texts once the record is read (the texts may move
    // while values are added).
    void finish()
    {
        for (size_t r = 0; r < rebuiltCount_; ++r)
            views_[rebuilt_[r]] = texts_[r];
    }

private:
    std::string& nextText(size_t k)
    {
        if (rebuiltCount_ == texts_.size()) {
            texts_.emplace_back();
            rebuilt_.push_back(0);
        }
        rebuilt_[rebuiltCount_] = k;
        std::string& text = texts_[rebuiltCount_++];
        text.clear(); // keeps its capacity from an earlier record
        return text;
    }

    std::vector<std::string_view> views_;
    size_t count_ = 0;
    std::vector<std::string> texts_; // the rebuilt values' texts, in the order they were started
    std::vector<size_t> rebuilt_;    // the value each of them belongs to
    size_t rebuiltCount_ = 0;
};

// Reads the records of a list of lines. A quoted value left open at the end of a line goes on in
// the following lines (joined by "\n") up to the line that closes it. Whether such a record is
// whole is for the caller to judge (Joined, Line, LastLine); a quoted value that no later line
// closes refuses the file, since it would swallow every line after it.
class CsvReader {
public:
    CsvReader(const std::vector<std::string>& lines, char separator) : lines_(lines), separator_(separator) {}

    // The next record into Values; false after the last line.
    bool next();
    // The values of one line by the same rules, into values (a quoted value left open runs to the
    // line's end); the line must outlive them.
    static void readLine(std::string_view text, char separator, CsvValues& values);
    // A message about line `line` (from 1): "строка N: " in front of it.
    static std::string atLine(size_t line, std::string_view message);

    CsvValues Values;    // views into the lines, valid until the next record
    size_t Line = 0;     // the line the record starts on, from 1
    size_t LastLine = 0; // the line it ends on
    bool Joined = false; // it spans lines

private:
    const std::vector<std::string>& lines_;
    char separator_;
    size_t pos_ = 0;
    size_t searchedTo_ = 0;
};

} // namespace kelmo
