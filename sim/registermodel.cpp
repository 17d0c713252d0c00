/*
 * Builds and keeps the register's data: numbered tables filled with repeatable records, and the
 * stored shift reports. The constructor makes the reports first and then appends the tables in
 * order, since a table's number is its position plus one. Tables 12 and 13 are views: table()
 * rebuilds them from the selected report on each access, and setValue() writes through to that
 * report so that the next rebuild keeps the change. Goods, barcodes and dump bytes are computed
 * from their numbers without a random source, so models with the same configuration start out
 * equal.
 */
#include "registermodel.h"

#include "cp1251.h"

#include <algorithm>
#include <stdexcept>

namespace kelmo::sim {
namespace {

// A number field has kind 0 and a size in bytes. Leaving min and max at 0 declares no limits, and
// a write through the command handler is then checked against the size instead.
SimField number(const char* name, uint8_t size, int64_t min = 0, int64_t max = 0)
{
    return SimField{name, 0, size, min, max};
}

// A text field has kind 1, and its size is the number of Windows-1251 bytes it takes in a reply,
// not of UTF-8 bytes in the stored string.
SimField text(const char* name, uint8_t size)
{
    return SimField{name, 1, size, 0, 0};
}

SimValue str(const char* s)
{
    return SimValue{std::string(s)};
}

// Seconds since 1970-01-01 00:00:00 of a calendar date and time (no time zone).
int64_t epochSeconds(int y, int m, int d, int hh, int mm, int ss)
{
    // January and February count as the end of the year before, so the leap day falls last and
    // needs no special case below.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March. For 2024-03-11 this is 10, yoe is 24 and doe is 24 *
    // 365 + 6 + 10 = 8776; with era 5 that gives day 19793 since 1970, and 08:00:12 on it is
    // 1710144012.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// ---- Goods: deterministic, realistic records ---------------------------------------------

struct GoodsKind {
    const char* name;
    // Record number in the departments table, 1 to 16, the range the goods table declares for this
    // field.
    int department;
    int64_t price; // hundredths
    bool weighed;  // sold by weight: no barcode
};

// The order matters: goodsRecord() picks the entry by goods code, so code 1 is the first line, and
// code 47 comes round to it again after the 46 kinds. The reports made in the constructor name
// codes too, and their fractional quantities (codes 6, 29, 33 and 34) fall on kinds sold by
// weight. A line inserted higher up would change what those reports sold.
const GoodsKind kGoodsKinds[] = {
    {"Молоко", 3, 8990, false},
    {"Кефир", 3, 7490, false},
    {"Сметана", 3, 9490, false},
    {"Творог", 3, 12990, false},
    {"Йогурт", 3, 5490, false},
    {"Сыр", 3, 69900, true},
    {"Масло сливочное", 3, 18990, false},
    {"Хлеб", 4, 4590, false},
    {"Батон", 4, 4290, false},
    {"Печенье", 12, 8990, false},
    {"Пряники", 12, 11990, true},
    {"Шоколад", 12, 9990, false},
    {"Конфеты", 12, 54900, true},
    {"Чай", 2, 15990, false},
    {"Кофе", 2, 39990, false},
    {"Сахар", 2, 8490, false},
    {"Мука", 2, 7990, false},
    {"Рис", 2, 11490, false},
    {"Гречка", 2, 10990, false},
    {"Макароны", 2, 8990, false},
    {"Масло подсолнечное", 2, 15490, false},
    {"Майонез", 2, 10490, false},
    {"Горошек зелёный", 2, 9990, false},
    {"Тушёнка говяжья", 2, 24990, false},
    {"Сок", 5, 13990, false},
    {"Вода минеральная", 5, 5990, false},
    {"Лимонад", 5, 7990, false},
    {"Пиво", 6, 9990, false},
    {"Колбаса варёная", 10, 45900, true},
    {"Сосиски", 10, 29990, false},
    {"Пельмени", 13, 34990, false},
    {"Мороженое", 13, 8990, false},
    {"Яблоки", 9, 14990, true},
    {"Бананы", 9, 13490, true},
    {"Картофель", 9, 4990, true},
    {"Филе куриное", 10, 39990, true},
    {"Минтай мороженый", 11, 27990, true},
    {"Шампунь", 8, 29990, false},
    {"Стиральный порошок", 8, 44990, false},
    {"Мыло туалетное", 8, 5990, false},
    {"Бумага туалетная", 14, 19990, false},
    {"Батарейки AA", 14, 24990, false},
    {"Тетрадь 48 л.", 15, 6990, false},
    {"Ручка шариковая", 15, 2990, false},
    {"Пакет-майка", 16, 590, false},
    {"Спички", 14, 1590, false},
};

const char* const kBrands[] = {
    "Простоквашино",
    "Домик в деревне",
    "Весёлый молочник",
    "Савушкин",
    "Хлебный дом",
    "Коломенское",
    "Юбилейное",
    "Алёнка",
    "Красный Октябрь",
    "Greenfield",
    "Jacobs",
    "Мистраль",
    "Макфа",
    "Слобода",
    "Балтика",
    "Святой источник",
    "Добрый",
    "Останкино",
    "Мираторг",
    "Сибирская коллекция",
    "Fairy",
    "Ушастый нянь",
    "Zewa",
    "Duracell",
    "Erich Krause",
    "Эконом",
    "Главпродукт",
    "Вкусвилл",
};

const char* const kPackings[] = {"0,5 л", "1 л",   "0,9 л", "200 г", "400 г", "1 кг",  "500 г",
                                 "250 г", "10 шт", "12 шт", "1,5 л", "300 г", "450 г", "2 кг"};

template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N])
{
    // The size comes from the array's type, so lists can grow without a separate count; the picks
    // made by remainder change with the length, though.
    return N;
}

uint32_t mix(uint32_t x)
{
    // Scrambles the bits so that neighbouring codes give unrelated values. Unsigned arithmetic
    // wraps the same way everywhere, so a code keeps its brand, packing, price and barcode from
    // run to run; changing a shift or a factor here changes them throughout.
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

std::string ean13(uint32_t code)
{
    // A fixed prefix of three digits, nine digits from the hash and one check digit make 13.
    std::string digits = "460";
    uint32_t h = mix(code * 2654435761u + 17);
    for (int i = 0; i < 9; ++i) {
        digits += char('0' + h % 10);
        // A 32-bit value has at most ten decimal digits, and a small one would run down to zeros.
        // After the fifth digit the rest is therefore hashed again together with the code.
        h = i == 4 ? mix(h + code) : h / 10;
    }
    int sum = 0;
    // Digits weigh 1 and 3 in turn from the left. For 460000000000 the sum is 4 + 18 = 22 and the
    // check digit is 8; the outer remainder turns a 10 into 0 when the sum is already a multiple
    // of ten.
    for (int i = 0; i < 12; ++i)
        sum += (digits[size_t(i)] - '0') * (i % 2 ? 3 : 1);
    digits += char('0' + (10 - sum % 10) % 10);
    return digits;
}

// Records near the end of the table are unused, and so is every 97th: an empty name, price 0.
bool goodsUnused(int code, int goodsCount)
{
    // With 1000 goods the codes 951 to 1000 are unused, besides 97, 194 and so on. Below 20 goods
    // the division gives 0 and no tail is left out.
    return code % 97 == 0 || code > goodsCount - goodsCount / 20;
}

std::vector<SimValue> goodsRecord(int code, int goodsCount)
{
    // The values stand in the field order of table 4. The department is 1 even here, because that
    // field does not allow 0.
    if (goodsUnused(code, goodsCount))
        return {str(""), int64_t(0), int64_t(1), str("")};
    // Brand, packing and price are taken from different parts of one hash, so they do not change
    // in step. The table size has no influence from here on, which lets makeReport() find the same
    // price with another size.
    const uint32_t h = mix(uint32_t(code));
    const GoodsKind& kind = kGoodsKinds[size_t(code - 1) % countOf(kGoodsKinds)];
    const char* brand = kBrands[h % countOf(kBrands)];
    std::string name = std::string(kind.name) + " «" + brand + "»";
    if (!kind.weighed)
        name += std::string(" ") + kPackings[(h >> 8) % countOf(kPackings)];
    // 40 is also the size of the name field in table 4; the two belong together.
    name = cutUtf8(name, 40);
    // Prices vary around the kind's price and end in 90 kopecks, as shops like them.
    int64_t price = kind.price * (80 + int64_t((h >> 16) % 60)) / 100;
    // The step above scales by 80 to 139 percent; this one replaces the last two digits. For a
    // kind at 8990 the lowest result is 7192, kept as 7190, and the highest 12496, kept as 12490.
    price = price / 100 * 100 + 90;
    return {SimValue{name}, price, int64_t(kind.department),
            SimValue{kind.weighed ? std::string() : ean13(uint32_t(code))}};
}

// ---- Stored shift reports ------------------------------------------------------------------

struct SaleLine {
    // 0 is a sale, 1 a return; quantity and amount stay positive in both.
    int sign;
    int code;
    int64_t quantity; // thousandths
};

// Sale lines take the catalogue price of their goods, whatever size the goods table has.
SimReport makeReport(int number, int session, int64_t opened, int receipts, const std::vector<SaleLine>& lines,
                     int cardPercent)
{
    SimReport report;
    report.number = number;
    int64_t total = 0;
    for (const SaleLine& line : lines) {
        // The large size keeps the low codes used in the reports out of the unused tail, so they
        // get a real price even when the configured table is small or empty. A multiple of 97
        // would still come back with price 0.
        const auto goods = goodsRecord(line.code, 1 << 20);
        const int64_t price = std::get<int64_t>(goods[1]);
        // Adding 500 rounds to the nearest hundredth: price 5090 and quantity 450 make 2290.5,
        // stored as 2291.
        const int64_t amount = (price * line.quantity + 500) / 1000;
        // The order of the values is the field order of table 13, since table() copies these lines
        // into it as they are.
        report.sales.push_back({int64_t(line.sign), int64_t(line.code), price, line.quantity, amount});
        total += line.sign ? -amount : amount;
    }
    // The card part is rounded down and cash takes the rest, so the two always add up to the
    // total: 999 at 55 percent splits into 549 and 450.
    const int64_t card = total * cardPercent / 100;
    // The six values follow the fields of table 12. Closing is 12:17:41 after opening, so a shift
    // opened at 08:00:12 closes at 20:17:53.
    report.totals = {int64_t(session),  opened,       opened + 12 * 3600 + 17 * 60 + 41,
                     int64_t(receipts), total - card, card};
    return report;
}

// Tables 12 and 13 show the selected report while they have the log's shape; a model given tables
// of its own under those numbers keeps them as they are.
bool isReportView(int number, const SimTable& t)
{
    // The field count serves as the test of shape. Adding a field to table 12 or 13 in the
    // constructor without changing the number here would end the link to the reports.
    return (number == RegisterModel::kTotalsTable && t.fields.size() == 6) ||
           (number == RegisterModel::kSalesTable && t.fields.size() == 5);
}

} // namespace

RegisterModel::RegisterModel(const RegisterConfig& cfg) : config(cfg)
{
    const int goods = config.goodsCount;

    // Stored reports 1..5; report 4 is a shift without sales.
    const int64_t day = 86400;
    const int64_t first = epochSeconds(2024, 3, 11, 8, 0, 12);
    // Reports must be appended in ascending order of number, because table() takes the selector's
    // limits from the first and the last one.
    reports.push_back(
        makeReport(1, 211, first, 4, {{0, 1, 2000}, {0, 6, 1250}, {0, 8, 1000}, {0, 25, 3000}, {0, 45, 1000}}, 40));
    // Goods 14 are sold and returned, so they cancel out in the totals while both lines stay in
    // the sales log.
    reports.push_back(
        makeReport(2, 212, first + day, 3, {{0, 14, 1000}, {0, 15, 1000}, {1, 14, 1000}, {0, 33, 1520}}, 0));
    reports.push_back(
        makeReport(3, 213, first + 2 * day, 5,
                   {{0, 2, 1000}, {0, 3, 2000}, {0, 12, 1000}, {0, 29, 450}, {0, 30, 3000}, {0, 41, 1000}}, 55));
    // The totals still get their one record with zero receipts and sums, while the sales table is
    // empty for this report.
    reports.push_back(makeReport(4, 214, first + 3 * day, 0, {}, 0));
    reports.push_back(makeReport(5, 215, first + 4 * day, 2, {{0, 7, 1000}, {0, 34, 2350}, {1, 7, 1000}}, 100));
    // Must come before the settings record below, which stores this number in its selector field.
    selectedReport = reports.back().number;

    // 1: settings, one record; field 22 selects the report shown in tables 12 and 13.
    tables.push_back(SimTable{"Настройки ККТ",
                              {
                                  number("Номер ККТ в магазине", 1, 1, 99),
                                  number("Автоматическое обнуление наличности", 1, 0, 1),
                                  number("Звуковой сигнал", 1, 0, 1),
                                  number("Печать логотипа", 1, 0, 1),
                                  number("Количество строк рекламы", 1, 0, 4),
                                  number("Яркость печати", 1, 1, 15),
                                  number("Отрезка чека", 1, 0, 2),
                                  number("Печать необнулённых сумм", 1, 0, 1),
                                  number("Таймаут экрана, с", 2, 0, 3600),
                                  number("Код валюты", 2, 1, 999),
                                  text("Обозначение валюты", 8),
                                  number("Максимальная сумма чека", 4, 0, 99999999),
                                  number("Коррекция времени, с", 4, -3600, 3600),
                                  number("Номер магазина", 2, 0, 9999),
                                  number("Печать даты в чеке", 1, 0, 1),
                                  number("Открывать денежный ящик", 1, 0, 1),
                                  number("Шрифт чека", 1, 1, 3),
                                  number("Межстрочный интервал", 1, 0, 10),
                                  text("Название магазина", 40),
                                  number("Часовой пояс", 1, 1, 11),
                                  number("Контроль смены 24 часа", 1, 0, 1),
                                  number("Номер отчёта", 2, 0, 0), // limits follow the stored reports
                                  number("Режим работы", 1, 0, 3),
                                  number("Версия таблицы", 2),
                              },
                              {{int64_t(1),
                                int64_t(1),
                                int64_t(1),
                                int64_t(0),
                                int64_t(2),
                                int64_t(8),
                                int64_t(1),
                                int64_t(0),
                                int64_t(300),
                                int64_t(643),
                                str("руб."),
                                int64_t(10000000),
                                int64_t(0),
                                int64_t(17),
                                int64_t(1),
                                int64_t(1),
                                int64_t(1),
                                int64_t(2),
                                str("Магазин «Продукты у дома»"),
                                int64_t(2),
                                int64_t(1),
                                int64_t(selectedReport),
                                int64_t(0),
                                int64_t(3)}}});

    // 2: cashiers.
    {
        SimTable t{"Кассиры",
                   {text("Имя кассира", 24), number("Пароль", 4, 0, 99999999), number("Права доступа", 1, 0, 3),
                    text("ИНН кассира", 12)},
                   {}};
        // The lists here are read side by side by one index, so an entry has to be added to each
        // of them and to the loop bound.
        const char* names[] = {"Администратор",    "Иванова Мария", "Петров Сергей",    "Смирнова Ольга",
                               "Кузнецов Алексей", "Попова Анна",   "Васильев Дмитрий", "Старший кассир"};
        const int64_t passwords[] = {30, 1, 2, 3, 4, 5, 6, 29};
        const int64_t rights[] = {3, 1, 1, 1, 1, 1, 1, 2};
        const char* inns[] = {"", "772814563021", "500312874596", "", "771204785236", "", "503109856327", ""};
        for (size_t i = 0; i < 8; ++i)
            t.records.push_back({str(names[i]), passwords[i], rights[i], str(inns[i])});
        tables.push_back(std::move(t));
    }

    // 3: departments, sixteen records of six fields (the 1C goods import relies on this layout).
    {
        SimTable t{"Отделы",
                   {text("Имя отдела", 20), number("Ставка", 1, 0, 5), number("Разрядность", 1, 0, 3),
                    number("СНО", 1, 0, 5), number("Признак агента", 1, 0, 6), number("Печатать в чеке", 1, 0, 1)},
                   {}};
        const char* names[] = {"Продукты",  "Бакалея",       "Молочные продукты", "Хлеб",  "Напитки", "Алкоголь",
                               "Табак",     "Бытовая химия", "Овощи и фрукты",    "Мясо",  "Рыба",    "Кондитерские",
                               "Заморозка", "Хозтовары",     "Канцтовары",        "Прочее"};
        const int64_t rates[] = {3, 3, 2, 2, 3, 3, 3, 3, 2, 2, 2, 3, 3, 3, 3, 3};
        // i counts from 0, so 8 and 9 are records 9 and 10, the two departments given three
        // decimal places. The order of the names is the numbering the goods kinds refer to.
        for (size_t i = 0; i < 16; ++i)
            t.records.push_back(
                {str(names[i]), rates[i], int64_t(i == 8 || i == 9 ? 3 : 0), int64_t(0), int64_t(0), int64_t(1)});
        tables.push_back(std::move(t));
    }

    // 4: goods, record number = goods code.
    {
        SimTable t{"Товары",
                   {text("Название товара", 40), number("Цена товара", 4, 0, 99999999),
                    number("Номер отдела", 1, 1, 16), text("Штрих-код", 20)},
                   {}};
        // A negative count is raised to 0 first, as the cast would turn it into a huge size and
        // reserve() would throw. The loop below then adds nothing.
        t.records.reserve(size_t(std::max(goods, 0)));
        // Starting at 1 without gaps keeps record number and code equal; unused goods get a blank
        // record instead of being left out.
        for (int code = 1; code <= goods; ++code)
            t.records.push_back(goodsRecord(code, goods));
        tables.push_back(std::move(t));
    }

    // 5: tax rates.
    {
        SimTable t{"Налоговые ставки", {text("Название налога", 20), number("Ставка, 0.01%", 2, 0, 10000)}, {}};
        const char* names[] = {"БЕЗ НДС", "НДС 0%", "НДС 10%", "НДС 20%", "НДС 10/110", "НДС 20/120"};
        // In hundredths of a percent: 1000 is 10% and 2000 is 20%.
        const int64_t rates[] = {0, 0, 1000, 2000, 1000, 2000};
        for (size_t i = 0; i < 6; ++i)
            t.records.push_back({str(names[i]), rates[i]});
        tables.push_back(std::move(t));
    }

    // 6: payment types.
    {
        SimTable t{"Типы оплаты",
                   {text("Название типа оплаты", 18), number("Разрешена", 1, 0, 1), number("Вид оплаты", 1, 0, 4)},
                   {}};
        const char* names[] = {"НАЛИЧНЫМИ", "БЕЗНАЛИЧНЫМИ", "АВАНС", "КРЕДИТ", "ВСТРЕЧНОЕ ПРЕДСТ.", "", "", ""};
        // The first five records are allowed and numbered 0 to 4, which uses up the limit of the
        // last field; the other three are switched off with kind 0.
        for (size_t i = 0; i < 8; ++i)
            t.records.push_back({str(names[i]), int64_t(i < 5 ? 1 : 0), int64_t(i < 5 ? i : 0)});
        tables.push_back(std::move(t));
    }

    // 7: receipt header.
    {
        SimTable t{"Заголовок чека",
                   {text("Текст строки", 40), number("Выравнивание", 1, 0, 2), number("Шрифт", 1, 1, 3)},
                   {}};
        const char* lines[] = {
            "ООО \"Продукты у дома\"", "г. Тверь, ул. Советская, д. 12", "ИНН 6950123456", "Добро пожаловать!", "", ""};
        // Only the first line gets font 2, the others font 1, the lowest value the field allows;
        // the alignment is 1 throughout.
        for (size_t i = 0; i < 6; ++i)
            t.records.push_back({str(lines[i]), int64_t(1), int64_t(i == 0 ? 2 : 1)});
        tables.push_back(std::move(t));
    }

    // 8: receipt trailer.
    {
        SimTable t{"Окончание чека", {text("Текст строки", 40), number("Выравнивание", 1, 0, 2)}, {}};
        const char* lines[] = {"СПАСИБО ЗА ПОКУПКУ!", "Ждём вас снова", "Часы работы: 8:00-22:00", ""};
        for (size_t i = 0; i < 4; ++i)
            t.records.push_back({str(lines[i]), int64_t(1)});
        tables.push_back(std::move(t));
    }

    // 9: discounts and surcharges.
    {
        SimTable t{
            "Скидки и надбавки",
            {text("Название", 20), number("Вид (0 скидка, 1 надбавка)", 1, 0, 1), number("Процент, 0.01%", 2, 0, 9999)},
            {}};
        const char* names[] = {
            "Скидка пенсионная", "Скидка по карте", "Скидка 10%", "Надбавка ночная", "", "", "", "", "", ""};
        const int64_t kinds[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        // Hundredths of a percent again, always positive: 500 is 5%, and the kind beside it tells
        // whether it is taken off or added, as in record 4.
        const int64_t percents[] = {500, 300, 1000, 500, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < 10; ++i)
            t.records.push_back({str(names[i]), kinds[i], percents[i]});
        tables.push_back(std::move(t));
    }

    // 10: fiscal data operator link.
    tables.push_back(SimTable{"Параметры ОФД",
                              {text("Адрес сервера ОФД", 64), number("Порт", 2, 1, 65535),
                               number("Таймаут ответа, с", 1, 1, 255), text("ИНН ОФД", 12)},
                              {{str("k-server.1-ofd.ru"), int64_t(7777), int64_t(30), str("7709364346")}}});

    // 11: organisation details.
    tables.push_back(SimTable{"Реквизиты организации",
                              {text("Наименование пользователя", 64), text("Адрес расчётов", 64), text("ИНН", 12),
                               text("Место расчётов", 40), text("Адрес эл. почты отправителя", 40)},
                              {{str("ООО \"Продукты у дома\""), str("170100, г. Тверь, ул. Советская, д. 12"),
                                str("6950123456"), str("Торговый зал"), str("kassa@produkty-tver.ru")}}});

    // 12: totals of the selected report.
    tables.push_back(SimTable{"Журнал итогов",
                              {number("Номер смены", 2, 0, 9999), number("Время открытия смены", 4),
                               number("Время закрытия смены", 4), number("Количество чеков", 2),
                               number("Оплата наличными", 4), number("Оплата картой", 4)},
                              {}});

    // 13: sale lines of the selected report.
    tables.push_back(SimTable{"Журнал продаж",
                              {number("Признак возврата", 1, 0, 1), number("Код товара", 2), number("Цена", 4),
                               number("Количество", 4), number("Сумма", 4)},
                              {}});

    // 14: network.
    tables.push_back(
        SimTable{"Сетевые настройки",
                 {number("Получать адрес по DHCP", 1, 0, 1), text("IP-адрес", 15), text("Маска подсети", 15),
                  text("Шлюз", 15), text("DNS-сервер", 15)},
                 {{int64_t(0), str("192.168.1.50"), str("255.255.255.0"), str("192.168.1.1"), str("192.168.1.1")}}});

    // Fills in the selector's limits and the two report tables now, so that code reading `tables`
    // directly finds them complete before its first call of table().
    table(kSettingsTable);
    table(kTotalsTable);
    table(kSalesTable);
}

// Returns a pointer into `reports`, valid until that vector is changed, or null when no report has
// the number. Should two share a number, the first wins.
SimReport* RegisterModel::findReport(int number)
{
    for (SimReport& r : reports)
        if (r.number == number)
            return &r;
    return nullptr;
}

SimTable& RegisterModel::table(int number)
{
    // Numbers start at 1, and the check comes before the subtraction that makes them an index.
    if (number < 1 || number > tableCount())
        throw std::out_of_range("Нет таблицы с номером " + std::to_string(number));
    SimTable& t = tables[size_t(number - 1)];
    // The selector and the report views are derived from the stored reports each time, so that a
    // test changing `reports` or `selectedReport` directly sees the register consistent.
    if (number == kSettingsTable && t.fields.size() >= size_t(kReportSelectorField)) {
        SimField& selector = t.fields[kReportSelectorField - 1];
        // Relies on the reports being in ascending order. Reports 1 to 5 give the limits 1 and 5,
        // and without reports both limits are 0.
        selector.min = reports.empty() ? 0 : reports.front().number;
        selector.max = reports.empty() ? 0 : reports.back().number;
        // A record too short to hold the selector is left as it is.
        for (auto& record : t.records)
            if (record.size() >= size_t(kReportSelectorField))
                record[kReportSelectorField - 1] = int64_t(selectedReport);
    } else if (isReportView(number, t)) {
        // References to records of tables 12 and 13 do not outlive the next call, as the rows are
        // thrown away here. If the selected number matches no report, the table stays empty.
        t.records.clear();
        if (const SimReport* r = findReport(selectedReport)) {
            if (number == kTotalsTable) {
                if (!r->totals.empty()) // a report whose totals log is empty
                    t.records.push_back(r->totals);
            } else {
                // This is a copy, so a change made to the table's rows alone is lost at the next
                // call; setValue() therefore writes to the report as well.
                t.records = r->sales;
            }
        }
    }
    return t;
}

void RegisterModel::setValue(int tableNo, int record, int field, const SimValue& value)
{
    // The lookup refreshes a report view first, so the bounds are tested against the report
    // selected at this moment. The field's min and max are not tested here; writeField() does that
    // before it calls.
    SimTable& t = table(tableNo);
    if (record < 1 || size_t(record) > t.records.size() || field < 1 || size_t(field) > t.fields.size())
        throw std::out_of_range("Нет такой записи или поля");
    const size_t r = size_t(record - 1), f = size_t(field - 1);
    // Only the number is taken over here; tables 12 and 13 follow at their next table() call. A
    // text written to this field is replaced by the selected number at the next lookup of table 1.
    if (tableNo == kSettingsTable && field == kReportSelectorField && std::holds_alternative<int64_t>(value)) {
        selectedReport = int(std::get<int64_t>(value));
    } else if (isReportView(tableNo, t)) {
        if (SimReport* rep = findReport(selectedReport)) {
            // The index r is valid for the sales because the view's rows were copied from them a
            // moment ago; for the totals there is just one row, so r is not needed.
            auto& values = tableNo == kTotalsTable ? rep->totals : rep->sales[r];
            // A row may hold fewer values than the table has fields. It is filled up with zeros so
            // that the index f exists.
            if (values.size() < t.fields.size())
                values.resize(t.fields.size(), int64_t(0));
            values[f] = value;
        }
    }
    // The table's own row is written in each case: it is the only store for ordinary tables, and
    // in a report view it keeps the row in line with the report until the next rebuild.
    auto& values = t.records[r];
    if (values.size() < t.fields.size())
        values.resize(t.fields.size(), int64_t(0));
    values[f] = value;
}

void RegisterModel::clearSales()
{
    // Empties the sale lines of every report, not just the selected one. The totals stay, so table
    // 12 goes on showing its sums.
    for (SimReport& r : reports)
        r.sales.clear();
    // Rebuilds the view at once, so that `tables` read directly shows no old lines.
    table(kSalesTable);
}

int RegisterModel::dumpChunks(int kind) const
{
    // Kinds other than 4 and 8 have no chunks. The configured number is passed on as it is;
    // dumpStart() limits it to 0 to 65535.
    return kind == 4 ? config.dumpChunks4 : kind == 8 ? config.dumpChunks8 : 0;
}

uint8_t RegisterModel::dumpByte(int kind, uint64_t offset)
{
    // A byte depends on nothing but kind and offset, so any chunk can be produced alone, in any
    // order and repeatedly, without storing the dump. Adding the kind to the mix gives the two
    // dumps different contents, and unsigned overflow wraps by definition.
    uint64_t x = offset * 0x9E3779B97F4A7C15ull + uint64_t(kind) * 0xD1B54A32D192ED03ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return uint8_t(x);
}

} // namespace kelmo::sim
