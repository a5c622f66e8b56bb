#pragma once
// TSDateFormatter: a TSDate as text by a pattern of letters. Each run of one
// of the letters G y Q q M L W w d D E e a h H K k m s S stands for one
// calendar field, its length picks the form; every other byte is copied. No
// quoting: an apostrophe is an ordinary byte. Each run is rendered by one
// TSDateSymbolState of the kind of its letter.
//
// Example: TSDateFormatter::timeStampFormatter().stringFromDate(TSDate())
//          gives "2026-12-13 10:44:15.1234" (12-hour clock, no marker).

#include <ostream>

#include "TSDate.h"
#include "TSObject.h"
#include "TSString.h"

class TSDateSymbolState : public TSObject {
public:
    TSDateSymbolState() = default;
    TSDateSymbolState(const TSDateSymbolState& other) : TSObject(), Count(other.Count) {}
    TSDateSymbolState& operator=(const TSDateSymbolState& other) {
        Count = other.Count;
        return *this;
    }
    ~TSDateSymbolState() override = default;

    static TSDateSymbolState* create();

    // The run's text for these fields; the base kind has none.
    virtual TSString Format(const TSDateComponents& components) const;
    virtual std::ostream& Dump(std::ostream& out) const;

    TSDateSymbolState& operator++() {
        ++Count;
        return *this;
    }
    TSDateSymbolState operator++(int) {
        TSDateSymbolState before(*this);
        ++Count;
        return before;
    }

    std::int32_t Count = 1;

protected:
    std::ostream& dumpAs(std::ostream& out, const char* name) const;
};

std::ostream& operator<<(std::ostream& out, const TSDateSymbolState& state);

#define TS_DATE_STATE_KIND(Kind)                                                   \
    class Kind : public TSDateSymbolState {                                        \
    public:                                                                        \
        static Kind* create();                                                     \
        TSString Format(const TSDateComponents& components) const override;       \
        std::ostream& Dump(std::ostream& out) const override;                      \
    };                                                                             \
    std::ostream& operator<<(std::ostream& out, const Kind& state);

TS_DATE_STATE_KIND(TSEraState)
TS_DATE_STATE_KIND(TSYearState)
TS_DATE_STATE_KIND(TSQuarterState)
TS_DATE_STATE_KIND(TSMonthState)
TS_DATE_STATE_KIND(TSWeekOfYearState)
TS_DATE_STATE_KIND(TSWeekOfMonthState)
TS_DATE_STATE_KIND(TSDayOfMonthState)
TS_DATE_STATE_KIND(TSDayOfYearState)
TS_DATE_STATE_KIND(TSDayOfWeekState)
TS_DATE_STATE_KIND(TSPeriodState)
TS_DATE_STATE_KIND(TSStandardHourState)
TS_DATE_STATE_KIND(TSMilitaryHourState)
TS_DATE_STATE_KIND(TSNonStandardHourState)
TS_DATE_STATE_KIND(TSNonStandardMilitaryHourState)
TS_DATE_STATE_KIND(TSMinuteState)
TS_DATE_STATE_KIND(TSStandardSecondState)
TS_DATE_STATE_KIND(TSFractionalSecondState)

#undef TS_DATE_STATE_KIND

class TSDateFormatter : public TSObject {
public:
    TSDateFormatter() : pattern("MM-dd-yyyy") {}
    explicit TSDateFormatter(const TSString& format) : pattern(format) {}
    TSDateFormatter(const TSDateFormatter&) = default;
    TSDateFormatter& operator=(const TSDateFormatter&) = default;
    ~TSDateFormatter() override = default;

    static TSDateFormatter formatterWithFormat(const TSString& format) { return TSDateFormatter(format); }
    static TSDateFormatter defaultFormatter() { return TSDateFormatter(); }
    static TSDateFormatter timeStampFormatter() { return TSDateFormatter("yyyy-MM-dd hh:mm:ss.SSSS"); }
    static TSDate currentDate() { return TSDate::currentDate(); }

    TSString format() const { return pattern; }
    void setFormat(const TSString& format) { pattern = format; }

    TSString stringFromDate(const TSDate& date) const;

    std::ostream& Dump(std::ostream& out) const;

private:
    TSString pattern;
};

std::ostream& operator<<(std::ostream& out, const TSDateFormatter& formatter);
