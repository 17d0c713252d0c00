/*
 * Builds goods records from the record number alone, so repeated runs work on identical data.
 * goodsRows makes plain rows, with names from the word lists and barcodes from ean13;
 * fillGoodsDataset then copies such rows into a dataset by column position.
 */
#include "benchgoods.h"

#include "viotable.h"

#include <iterator>

namespace kelmo::bench {
namespace {

const char* const kKinds[] = {"Молоко",  "Кефир",   "Сметана",  "Творог",  "Сыр",    "Хлеб",   "Батон",
                              "Печенье", "Шоколад", "Чай",      "Кофе",    "Сахар",  "Гречка", "Макароны",
                              "Сок",     "Лимонад", "Пельмени", "Колбаса", "Яблоки", "Конфеты"};
const char* const kBrands[] = {"Весёлый молочник", "Простоквашино", "Домик в деревне", "Аленка", "Коркунов",
                               "Lipton",           "Jacobs",        "Макфа",           "Добрый", "Мираторг"};
const char* const kPackings[] = {"0,5 л", "1 л", "930 мл", "200 г", "450 г", "1 кг", "12 шт"};

// Cuts UTF-8 text to at most `limit` characters.
std::string cutChars(const std::string& text, size_t limit)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
        // just before the lead byte of character limit + 1 and never splits one.
        if ((uint8_t(text[i]) & 0xC0) != 0x80 && chars++ == limit)
            return text.substr(0, i);
    }
    return text;
}

std::string ean13(uint32_t code)
{
    // The added 1000000000 keeps leading zeros and substr drops its 1: code 1 gives 000007919, so
    // 460000007919 with a weighted sum of 84 and check digit 6.
    std::string digits = "460" + std::to_string(1000000000u + code * 7919u % 1000000000u).substr(1);
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (digits[size_t(i)] - '0') * (i % 2 ? 3 : 1);
    // The outer % 10 turns 10 into 0 when the sum is already a multiple of ten.
    return digits + char('0' + (10 - sum % 10) % 10);
}

} // namespace

std::vector<TGoodsRow> goodsRows(int count)
{
    std::vector<TGoodsRow> rows;
    rows.reserve(size_t(count));
    for (int n = 1; n <= count; ++n) {
        const uint32_t h = uint32_t(n) * 2654435761u;
        TGoodsRow row;
        row.recordId = n;
        row.status = 1;
        const bool weighed = n % 7 == 0;
        std::string name =
            std::string(kKinds[size_t(n) % std::size(kKinds)]) + " «" + kBrands[(h >> 8) % std::size(kBrands)] + "»";
        if (n % 50 == 0)
            name = "Набор \"" + name + "\"; подарочный"; // a name the CSV writer must quote
        else if (!weighed)
            name += std::string(" ") + kPackings[(h >> 16) % std::size(kPackings)];
        row.name = cutChars(name, 40);
        // Integer division drops the last two digits before 90 is added: record 1 goes from 33235
        // to 33200 to 33290. Prices run from 1090 to 90990.
        row.price = int32_t(1000 + (h >> 4) % 90000) / 100 * 100 + 90;
        row.department = 1 + int32_t(h % 16);
        if (!weighed)
            row.barcode = ean13(uint32_t(n));
        rows.push_back(std::move(row));
    }
    return rows;
}

void fillGoodsDataset(TMemDataset& dataset, const std::vector<TGoodsRow>& rows)
{
    defineGoodsDataset(dataset);
    dataset.Open();
    for (const TGoodsRow& row : rows) {
        dataset.Append();
        dataset.Field(0).SetAsInteger(row.recordId);
        dataset.Field(1).SetAsInteger(row.status);
        dataset.Field(2).SetAsString(row.name);
        dataset.Field(3).SetAsInteger(row.price);
        dataset.Field(4).SetAsInteger(row.department);
        dataset.Field(5).SetAsString(row.barcode);
        dataset.Post();
    }
    dataset.First();
}

} // namespace kelmo::bench
