#include "dbio4csv.h"

#include "csvreader.h"
#include "strutil.h"
#include "textcodec.h"

#include <algorithm>
#include <charconv>

namespace kelmo {

namespace {

// Raises the error being handled again with the line it concerns in front of its message, as the
// same kind of error.
[[noreturn]] void rethrowAtLine(size_t line)
{
    try {
        throw;
    } catch (const EConvertError& e) {
        throw EConvertError(CsvReader::atLine(line, e.what()));
    } catch (const EDBIO4CSV& e) {
        throw EDBIO4CSV(CsvReader::atLine(line, e.what()));
    } catch (const EKelmoError& e) {
        throw EKelmoError(CsvReader::atLine(line, e.what()));
    }
}

// The values of an import, checked by their fields and kept until the whole file is known to fit:
// one entry per record, in the order the records were first named, each holding the values of the
// last line that named it. A text is kept as a view into the file's lines, which outlive the
// import; only a value the reader had to rebuild is copied, into one shared buffer. Checking a
// file allocates nothing per value.
class TCheckedRecords {
public:
    // For a dataset of recordCount records and a file of lineCount lines.
    TCheckedRecords(const std::vector<TField*>& fields, size_t recordCount, size_t lineCount)
        : fields_(fields), entryOf_(recordCount + 1, 0)
    {
        for (const TField* field : fields)
            isText_.push_back(field->DataType() == TFieldType::String);
        const size_t entries = std::min(recordCount, lineCount);
        targets_.reserve(entries);
        values_.reserve(entries * fields.size());
    }

    // Checks the first values for the dataset's current record, whose number is recNo (a value
    // its field refuses raises the field's EConvertError), and keeps them for that record.
    void add(int recNo, const CsvValues& values)
    {
        const size_t n = fields_.size();
        if (size_t(recNo) >= entryOf_.size())
            entryOf_.resize(size_t(recNo) + 1, 0);
        size_t& slot = entryOf_[size_t(recNo)];
        if (slot == 0) {
            targets_.push_back(recNo);
            values_.resize(values_.size() + n); // every value null
            slot = targets_.size();
        }
        TValue* row = &values_[(slot - 1) * n];
        for (size_t k = 0; k < n; ++k) {
            const std::string_view text = values[k];
            TValue& value = row[k];
            const int32_t integer = fields_[k]->CheckString(text);
            // A record named again gives up the value of its earlier line; a copied text takes the
            // place of the earlier copy where it fits.
            const size_t earlier = value.copied ? value.size : 0; // bytes held in texts_
            size_t reused = 0;
            const bool copy = isText_[k] && !text.empty() && values.rebuilt(k);
            if (copy && text.size() <= earlier) {
                texts_.replace(value.offset, text.size(), text);
                reused = text.size();
            } else if (copy) {
                value.offset = texts_.size();
                texts_.append(text);
            } else {
                value.line = text.data();
            }
            wasted_ += earlier - reused;
            value.size = isText_[k] ? text.size() : 0;
            value.integer = integer;
            value.null = text.empty();
            value.copied = copy;
        }
        // A long file naming the same records again and again keeps no more than twice its copies.
        if (wasted_ > kCompactFrom && wasted_ > texts_.size() / 2)
            compact();
    }

    // Writes every kept record into the dataset, the cursor ending on the last of them.
    void apply(TMemDataset& dataset) const
    {
        const size_t n = fields_.size();
        for (size_t e = 0; e < targets_.size(); ++e) {
            dataset.SetRecNo(targets_[e]);
            DatasetEdit edit(dataset, DatasetEdit::Start::Edit);
            const TValue* row = &values_[e * n];
            for (size_t k = 0; k < n; ++k) {
                const TValue& value = row[k];
                TField& field = *fields_[k];
                if (value.null)
                    field.Clear();
                else if (!isText_[k])
                    field.SetAsInteger(value.integer);
                else // checked
                    field.SetAsStoredString(value.copied ? std::string_view(texts_).substr(value.offset, value.size)
                                                         : std::string_view(value.line, value.size));
            }
            edit.post();
        }
    }

private:
    // A checked value: the integer of an integer field, or a text, in a line of the file or copied
    // into texts_ at offset (size 0 for integers and null values).
    struct TValue {
        union {
            const char* line = nullptr;
            size_t offset;
        };
        size_t size = 0;
        int32_t integer = 0;
        bool null = true;
        bool copied = false;
    };
    static constexpr size_t kCompactFrom = 1 << 20;

    void compact()
    {
        std::string kept;
        kept.reserve(texts_.size() - wasted_);
        for (TValue& value : values_) {
            if (!value.copied)
                continue;
            const size_t offset = kept.size();
            kept.append(texts_, value.offset, value.size);
            value.offset = offset;
        }
        texts_.swap(kept);
        wasted_ = 0;
    }

    const std::vector<TField*>& fields_;
    std::vector<char> isText_;    // by field: a string field
    std::vector<size_t> entryOf_; // by record number: 1 + the entry of the record, 0 for none yet
    std::vector<int> targets_;    // the record number of each entry
    std::vector<TValue> values_;  // fields_.size() per entry
    std::string texts_;           // copies of rebuilt values
    size_t wasted_ = 0;           // bytes of texts_ no value refers to any more
};

} // namespace

// -------------------------------------------------------------------------------------------------
// TDBIO4CSV

TCsvRow TDBIO4CSV::newRowList(std::string_view text, char separator)
{
    CsvValues values;
    CsvReader::readLine(text, separator, values);
    TCsvRow row;
    row.Separator = separator;
    row.Values.assign(values.data(), values.data() + values.size());
    return row;
}

std::vector<TField*> TDBIO4CSV::getVisibleFields(TMemDataset& dataset)
{
    std::vector<TField*> fields;
    for (int i = 0; i < dataset.FieldCount(); ++i)
        if (dataset.Field(i).Visible)
            fields.push_back(&dataset.Field(i));
    return fields;
}

std::string TDBIO4CSV::headerMismatch(const TStringLines& lines, TMemDataset& dataset)
{
    const char separator = detectDelimiter(dataset, lines);
    if (separator == kNoSeparator)
        return std::string();
    const std::vector<TField*> fields = getVisibleFields(dataset);
    const std::vector<std::string> header = newRowList(lines.front(), separator).Values;
    const auto caption = [](std::string_view text) {
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::string();
        return utf8FoldCase(text.substr(first, text.find_last_not_of(" \t") - first + 1));
    };
    std::vector<std::string> own;
    for (TField* field : fields)
        own.push_back(caption(field->DisplayName()));
    for (size_t k = 0; k < fields.size() && k < header.size(); ++k) {
        const std::string given = caption(header[k]);
        if (given == own[k])
            continue;
        const auto at = std::find(own.begin(), own.end(), given);
        if (at == own.end())
            return "«" + header[k] + "» — нет такого поля";
        return strFormat("«%s» — столбец %zu, а в таблице это поле %zu", header[k].c_str(), k + 1,
                         size_t(at - own.begin()) + 1);
    }
    return std::string();
}

char TDBIO4CSV::detectDelimiter(TMemDataset& dataset, const TStringLines& lines)
{
    if (lines.empty())
        return kNoSeparator;
    const size_t count = getVisibleFields(dataset).size();
    char found = kNoSeparator;
    // Every candidate is tried; a later one that fits wins, so TAB beats ";" and ";" beats ",".
    for (char candidate : {',', ';', '\t'})
        if (newRowList(lines.front(), candidate).Values.size() >= count)
            found = candidate;
    return found;
}

void TDBIO4CSV::exportToLines(TStringLines& lines, TMemDataset& dataset, char separator)
{
    TControlsDisabler detached(dataset);
    const std::vector<TField*> fields = getVisibleFields(dataset);

    std::vector<std::string> values(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        values[i] = fields[i]->DisplayName();
    std::string line;
    TCsvRow::appendLine(line, values, values.size(), separator);
    lines.push_back(line);

    lines.reserve(lines.size() + size_t(dataset.RecordCount()));
    // The record's values as views into the dataset (numbers into their buffers): no copy per value.
    std::vector<std::string_view> texts(fields.size());
    std::vector<TField::TextBuffer> buffers(fields.size());
    try {
        dataset.First();
        while (!dataset.Eof()) {
            for (size_t i = 0; i < fields.size(); ++i)
                texts[i] = fields[i]->AsText(buffers[i]);
            line.clear();
            TCsvRow::appendLine(line, texts, texts.size(), separator);
            lines.push_back(line);
            dataset.Next();
        }
    } catch (...) {
        dataset.First(); // the displays show the first record again, also after an error
        throw;
    }
    dataset.First();
}

void TDBIO4CSV::importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator)
{
    importFromLines(lines, dataset, separator, nullptr);
}

void TDBIO4CSV::importFromLines(const TStringLines& lines, TMemDataset& dataset, char separator, const LineCheck& check)
{
    if (lines.empty())
        throw EDBIO4CSV("Файл не содержит строки заголовка");
    const std::vector<TField*> fields = getVisibleFields(dataset);
    const size_t count = fields.size();
    constexpr const char* kHeaderMismatch = "Не совпадает количество полей в заголовке: ожидается %d, обнаружено %d";
    if (separator == kNoSeparator) {
        separator = detectDelimiter(dataset, lines);
        if (separator == kNoSeparator) {
            // No separator gives enough values: say how many the one closest to it gives.
            size_t best = 0;
            for (char candidate : {',', ';', '\t'})
                best = std::max(best, newRowList(lines.front(), candidate).Values.size());
            throw EDBIO4CSV(CsvReader::atLine(1, strFormat(kHeaderMismatch, int(count), int(best))));
        }
    }

    CsvReader reader(lines, separator);
    reader.next();
    if (reader.Joined)
        throw EDBIO4CSV(CsvReader::atLine(1, "кавычка, открытая в заголовке, закрывается только в строке " +
                                                 std::to_string(reader.LastLine)));
    const size_t headerCount = reader.Values.size();
    if (headerCount < count)
        throw EDBIO4CSV(CsvReader::atLine(1, strFormat(kHeaderMismatch, int(count), int(headerCount))));
    if (dataset.FieldCount() == 0)
        return;
    // The key is the first field, visible or not: the record number, or the first device field of a
    // single-record table. Columns are matched by position, not by the header's texts.
    const std::string keyName = dataset.Field(0).FieldName();
    // A record number is a number: "01" and "1" name the same record (a spreadsheet may write
    // either).
    const bool numberKey = dataset.Field(0).DataType() == TFieldType::Integer;
    char keyDigits[24];
    const auto keyOf = [&](std::string_view value) {
        int64_t number = 0;
        if (!numberKey || !tryStrToInt(value, number))
            return value;
        return std::string_view(keyDigits,
                                size_t(std::to_chars(keyDigits, keyDigits + sizeof keyDigits, number).ptr - keyDigits));
    };

    // All or nothing: every line is read and each of its values checked by its field's own rules
    // first, without writing anything; the checked values wait in one flat list, and the dataset
    // is changed only once the whole file is known to fit. A record named by several lines takes
    // the last of them whole, so the list holds one entry per record changed, however long the file.
    TControlsDisabler detached(dataset);
    const int startRecNo = dataset.RecNo();
    TCheckedRecords checked(fields, size_t(dataset.RecordCount()), lines.size());
    std::vector<std::string_view> lineValues; // a line's values for the caller's check
    try {
        while (reader.next()) {
            const size_t valueCount = reader.Values.size();
            if (reader.Joined && valueCount != headerCount)
                throw EDBIO4CSV(CsvReader::atLine(
                    reader.Line, strFormat("кавычка, открытая в этой строке, закрывается только в строке %zu, "
                                           "и в записи из этих строк %zu значений вместо %zu",
                                           reader.LastLine, valueCount, headerCount)));
            if (valueCount < count) {
                // A line with nothing in it (an empty line, or separators alone) is skipped. One
                // that holds values but fewer than the table's fields cannot be taken whole: skipping
                // it would leave its record as it was while the import reports success.
                if (std::all_of(reader.Values.data(), reader.Values.data() + valueCount,
                                [](std::string_view v) { return v.empty(); }))
                    continue;
                throw EDBIO4CSV(
                    CsvReader::atLine(reader.Line, strFormat("значений %zu, а полей в таблице %zu: строка не может "
                                                             "быть загружена целиком",
                                                             valueCount, count)));
            }
            // A value past the header's last column belongs to no field: a line holding one was
            // split where its author did not mean it (a decimal comma in a comma-separated file,
            // a quotation mark inside a text) and its values stand under the wrong fields. Empty
            // ones are only separators at the end of the line.
            for (size_t k = headerCount; k < valueCount; ++k)
                if (!reader.Values[k].empty())
                    throw EDBIO4CSV(CsvReader::atLine(
                        reader.Line, strFormat("значений %zu, а в заголовке %zu: значение «%s» "
                                               "не относится ни к одному столбцу",
                                               valueCount, headerCount, std::string(reader.Values[k]).c_str())));
            try {
                if (!dataset.Locate(keyName, keyOf(reader.Values[0])))
                    throw EDBIO4CSV("Не удаётся найти запись для вставки");
                // The cursor stands on the record: the checks' messages name it.
                if (check) {
                    lineValues.assign(reader.Values.data(), reader.Values.data() + valueCount);
                    check(dataset, lineValues, reader.Line);
                }
                checked.add(dataset.RecNo(), reader.Values);
            } catch (const EKelmoError&) {
                rethrowAtLine(reader.Line);
            }
        }
    } catch (...) {
        if (startRecNo > 0)
            dataset.SetRecNo(startRecNo);
        else
            dataset.First();
        throw;
    }

    // Every value is known to fit: write them as checked, in the order the records were first
    // named (the cursor ends on the last record the file changed).
    checked.apply(dataset);
}

bool TDBIO4CSV::isSpreadsheetNumber(std::string_view value)
{
    // Digits, a decimal comma or point and digits, E+ and the exponent, with spaces around.
    const auto digits = [&](size_t& i) {
        const size_t from = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9')
            ++i;
        return i > from;
    };
    size_t i = value.find_first_not_of(' ');
    if (i == std::string_view::npos || !digits(i))
        return false;
    if (i < value.size() && (value[i] == ',' || value[i] == '.') && !digits(++i))
        return false;
    if (i + 1 >= value.size() || (value[i] != 'E' && value[i] != 'e') || value[i + 1] != '+')
        return false;
    i += 2;
    if (!digits(i))
        return false;
    return value.find_first_not_of(' ', i) == std::string_view::npos;
}

bool TDBIO4CSV::isPasswordFieldName(std::string_view name)
{
    return name.find("Пароль") != std::string_view::npos || name.find("пароль") != std::string_view::npos ||
           name.find("ПАРОЛЬ") != std::string_view::npos;
}

TStringLines TDBIO4CSV::goodsTemplateLines(char separator)
{
    const std::vector<std::vector<std::string>> rows = {
        {"Номер записи", "Название товара", "Цена товара", "Номер отдела", "Штрих-код"},
        {"1001", "Аква Меню \"\"Универсал\"\" 30г\"", "3140", "1", ""},
        {"1002", "Pampers Pants 6", "201900", "2", ""},
        {"1003", "Гель Adidas Adipure", "18900", "3", ""},
    };
    TStringLines lines;
    for (const auto& values : rows) {
        TCsvRow row;
        row.Separator = separator;
        row.Values = values;
        lines.push_back(row.Text());
    }
    return lines;
}

} // namespace kelmo
