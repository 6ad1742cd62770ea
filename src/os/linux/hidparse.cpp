// HID report-descriptor parser and the HidP_* queries over its result.
//
// The bytes come from a device and are not trusted: every count that sizes
// memory or a result field is bounded, and anything past a bound fails the
// parse instead of wrapping.
#include "os/linux/hidparse.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Bounds far above what any real device declares.
const size_t kParserDescriptorLimit = 1u << 16;  // what we parse at most, from any source
// Every limit below is checked before the count it bounds is used to grow a vector or is narrowed
// into a result field, so a hostile descriptor fails the parse instead of wrapping.
const size_t kMaxCapsPerType = 4096;
const size_t kMaxUsagesPerItem = 256;
const size_t kMaxLinkNodes = 1024;
const size_t kMaxDepth = 64;
const size_t kMaxPushDepth = 32;
// Finish adds one byte for the report ID, so the largest length it can report is 0xFFFE + 1 =
// 0xFFFF, which still fits a USHORT.
const uint32_t kMaxReportBytes = 0xFFFE;  // the report ID byte must still fit a USHORT
const uint32_t kMaxDataIndices = 0xFFFF;  // NumberXxxDataIndices is a USHORT
const uint32_t kMaxFieldValue = 0xFFFF;   // BitSize and ReportCount are USHORTs

const uint32_t kMagic = 0x50444948;  // "HIDP"
const NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);

// Main item flags.
const uint32_t kVariable = 0x02;
const uint32_t kRelative = 0x04;
const uint32_t kNullState = 0x40;

enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };

// These are the global item values in force at a given point. A main item reads them, and Push and
// Pop save and restore them as a whole.
struct Globals {
    uint16_t usagePage = 0;
    int32_t logicalMin = 0, logicalMax = 0;
    int32_t physicalMin = 0, physicalMax = 0;
    uint32_t unitExponent = 0, unit = 0;
    uint32_t reportSize = 0, reportCount = 0;
    uint8_t reportId = 0;
};

// A single usage is stored as a range with min equal to max, so width arithmetic such as max - min
// + 1 works the same for both kinds.
struct Usage {
    uint16_t page;
    uint16_t min, max;  // equal for a single usage
    bool range;
    bool ownPage;  // a four-byte usage that named its page
};

// One end of a usage range, waiting for the other.
struct PendingBound {
    bool set = false;
    uint16_t page = 0;
    uint16_t value = 0;
    bool ownPage = false;
};

// Holds either a single index or a min/max pair. Seeing either bound makes it a range, even when
// the other bound was never given and stays 0.
struct IndexOrRange {
    uint16_t index = 0;
    bool haveMin = false, haveMax = false;
    uint16_t min = 0, max = 0;
    bool IsRange() const { return haveMin || haveMax; }
};

// Local state is collected between main items and reset to empty after each main item that Main
// handles.
struct Locals {
    std::vector<Usage> usages;
    PendingBound min, max;
    IndexOrRange string, designator;
};

struct LinkNode {
    uint16_t usagePage;
    uint16_t usage;
};

// The fields of a capability common to buttons and values.
struct CapHeader {
    UCHAR reportId;
    USHORT bitField;
    USHORT linkCollection;
    USAGE linkUsage, linkUsagePage;
    BOOLEAN isAbsolute;
};

}  // namespace

// Owns every capability the parser produced, with the button and value lists indexed by report
// type. The magic value is set only after a successful parse; IsValid checks it at every public
// entry point.
struct HIDP_PREPARSED_DATA {
    uint32_t magic;
    HIDP_CAPS caps;
    // Each list is kept in the order the capabilities were pushed, and the HidP_* queries return
    // them in that order.
    std::vector<HIDP_BUTTON_CAPS> buttons[3];
    std::vector<HIDP_VALUE_CAPS> values[3];
};

namespace {

class Parser {
public:
    explicit Parser(HIDP_PREPARSED_DATA* out) : out_(out) {}

    bool Run(const uint8_t* bytes, size_t length);

private:
    bool Main(uint32_t tag, uint32_t value, bool* stop);
    bool Global(uint32_t tag, uint32_t value, uint32_t size);
    bool Local(uint32_t tag, uint32_t value, uint32_t size);
    bool AddField(int type, uint32_t flags);
    bool OpenCollection();
    void Finish();

    template <class Caps>
    void FillCommon(Caps* caps, const CapHeader& header, const Usage& usage, uint32_t dataIndex);

    HIDP_PREPARSED_DATA* out_;
    Globals globals_;
    std::vector<Globals> pushed_;
    Locals locals_;
    std::vector<LinkNode> nodes_;
    // open_ holds the node indices of the currently open collections. Its size is the nesting
    // depth, and its back is the collection that new fields belong to.
    std::vector<USHORT> open_;  // indices into nodes_, innermost last
    bool topLevelSeen_ = false;
    // Bits per report, by report type and report ID; a report exists once
    // any main item of its type names it, even with no bits.
    uint32_t reportBits_[3][256] = {};
    // A report counts as present once any Input, Output or Feature item names its ID, even with
    // zero bits. A zero-length report still gets a one-byte length in Finish.
    bool reportSeen_[3][256] = {};
    // Data indices are handed out per report type in one running sequence. Each present usage
    // takes as many indices as its range is wide.
    uint32_t dataIndices_[3] = {};
};

uint16_t Low16(uint32_t value) {
    return static_cast<uint16_t>(value & 0xFFFF);
}

// Sizes 1 and 2 are sign-extended, so a one-byte 0x81 gives -127. Size 4 is reinterpreted as it
// stands, and size 0 yields the value 0.
int32_t SignExtend(uint32_t value, uint32_t size) {
    if (size == 1) return static_cast<int8_t>(value & 0xFF);
    if (size == 2) return static_cast<int16_t>(value & 0xFFFF);
    return static_cast<int32_t>(value);
}

bool Parser::Run(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || length > kParserDescriptorLimit) return false;
    size_t at = 0;
    while (at < length) {
        // The item prefix packs the data size into bits 0-1, the item type into bits 2-3 and the
        // tag into bits 4-7. For example, prefix 0x75 has size 1, type 1 (Global) and tag 7, which
        // sets the report size.
        const uint8_t prefix = bytes[at++];
        // Long items carry no defined tag; a device that sends one is not
        // one we can describe.
        if (prefix == 0xFE) return false;
        uint32_t size = prefix & 3u;
        // A size code of 3 means four data bytes, not three.
        if (size == 3) size = 4;
        // The size is checked against the bytes left before any data byte is read, so a truncated
        // last item fails the parse instead of reading past the buffer.
        if (length - at < size) return false;
        uint32_t value = 0;
        // Item data is little-endian: bytes 0x34 0x12 make the value 0x1234.
        for (uint32_t i = 0; i < size; ++i)
            value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
        at += size;

        const uint32_t type = (prefix >> 2) & 3u;
        const uint32_t tag = prefix >> 4;
        bool ok = true;
        bool stop = false;
        if (type == kMain) {
            ok = Main(tag, value, &stop);
        } else if (type == kGlobal) {
            ok = Global(tag, value, size);
        } else if (type == kLocal) {
            // Items of type 3 that are not long items reach none of these branches and are
            // skipped.
            ok = Local(tag, value, size);
        }
        if (!ok) return false;
        if (stop) break;
    }
    // A descriptor that never opened a collection has no top-level usage to report, so the parse
    // fails.
    if (nodes_.empty()) return false;
    Finish();
    return true;
}

bool Parser::Main(uint32_t tag, uint32_t value, bool* stop) {
    bool ok;
    switch (tag) {
        case 0x8: ok = AddField(HidP_Input, value); break;
        case 0x9: ok = AddField(HidP_Output, value); break;
        case 0xB: ok = AddField(HidP_Feature, value); break;
        case 0xA:
            // Reached when a Collection item starts at depth 0 after a top-level collection was
            // already seen. Anything from this point on is ignored.
            if (open_.empty() && topLevelSeen_) {
                // The next top-level collection is another device node's.
                *stop = true;
                return true;
            }
            ok = OpenCollection();
            break;
        case 0xC:
            // An End Collection with no collection open is malformed.
            if (open_.empty()) return false;
            open_.pop_back();
            ok = true;
            break;
        default:
            // Unknown main items are skipped and leave the local state alone.
            return true;
    }
    // A usage range left half open belongs to no item.
    if (locals_.min.set || locals_.max.set) return false;
    locals_ = Locals();
    return ok;
}

bool Parser::Global(uint32_t tag, uint32_t value, uint32_t size) {
    switch (tag) {
        case 0x0: globals_.usagePage = Low16(value); break;
        case 0x1: globals_.logicalMin = SignExtend(value, size); break;
        case 0x2: globals_.logicalMax = SignExtend(value, size); break;
        case 0x3: globals_.physicalMin = SignExtend(value, size); break;
        case 0x4: globals_.physicalMax = SignExtend(value, size); break;
        case 0x5: globals_.unitExponent = static_cast<uint32_t>(SignExtend(value, size)); break;
        case 0x6: globals_.unit = static_cast<uint32_t>(SignExtend(value, size)); break;
        case 0x7: globals_.reportSize = value; break;
        case 0x8:
            // Report IDs must fit the 256-entry per-type tables, so any larger value fails.
            if (value > 0xFF) return false;
            globals_.reportId = static_cast<uint8_t>(value);
            break;
        case 0x9: globals_.reportCount = value; break;
        case 0xA:
            // Push saves a full copy of the current globals; Pop restores the most recent copy. An
            // unmatched Pop fails the parse.
            if (pushed_.size() >= kMaxPushDepth) return false;
            pushed_.push_back(globals_);
            break;
        case 0xB:
            if (pushed_.empty()) return false;
            globals_ = pushed_.back();
            pushed_.pop_back();
            break;
        default: break;
    }
    return true;
}

bool Parser::Local(uint32_t tag, uint32_t value, uint32_t size) {
    // A four-byte usage may carry its own page in the high half; otherwise
    // a field's usage takes the page in force here.
    const bool ownPage = size == 4 && (value >> 16) != 0;
    const uint16_t page = ownPage ? static_cast<uint16_t>(value >> 16) : globals_.usagePage;
    Locals& l = locals_;
    switch (tag) {
        case 0x0:
            if (l.usages.size() >= kMaxUsagesPerItem) return false;
            l.usages.push_back(Usage{page, Low16(value), Low16(value), false, ownPage});
            return true;
        case 0x1:
        case 0x2: {
            // Minimum and maximum may arrive in either order. A second bound of the same kind
            // before the pair is complete fails the parse.
            PendingBound& bound = tag == 0x1 ? l.min : l.max;
            if (bound.set) return false;
            bound.set = true;
            bound.page = page;
            bound.value = Low16(value);
            bound.ownPage = ownPage;
            if (!l.min.set || !l.max.set) return true;
            // Both ends must be on the same page and must not run backwards. Min 5 with max 3
            // fails, while 3 through 5 becomes one range usage three wide.
            if (l.min.page != l.max.page || l.min.value > l.max.value) return false;
            if (l.usages.size() >= kMaxUsagesPerItem) return false;
            l.usages.push_back(Usage{l.max.page, l.min.value, l.max.value, true,
                                     l.min.ownPage || l.max.ownPage});
            l.min = PendingBound();
            l.max = PendingBound();
            return true;
        }
        case 0x3: l.designator.index = Low16(value); return true;
        case 0x4: l.designator.haveMin = true; l.designator.min = Low16(value); return true;
        case 0x5: l.designator.haveMax = true; l.designator.max = Low16(value); return true;
        case 0x7: l.string.index = Low16(value); return true;
        case 0x8: l.string.haveMin = true; l.string.min = Low16(value); return true;
        case 0x9: l.string.haveMax = true; l.string.max = Low16(value); return true;
        // Delimiters make aliases, which we do not describe.
        case 0xA: return false;
        default: return true;
    }
}

bool Parser::OpenCollection() {
    // Both limits are checked here, so the USHORT cast of nodes_.size() below stays well within
    // range, since kMaxLinkNodes is 1024.
    if (open_.size() >= kMaxDepth || nodes_.size() >= kMaxLinkNodes) return false;
    // A collection's usage takes the page in force at the collection, as
    // the reference parser does, unless the usage named its own.
    LinkNode node = {globals_.usagePage, 0};
    if (!locals_.usages.empty()) {
        const Usage& first = locals_.usages.front();
        // Only the first usage names the collection; any further usages before the Collection item
        // are discarded when Main resets the locals.
        if (first.ownPage) node.usagePage = first.page;
        node.usage = first.min;
    }
    // Only the first collection opened at depth 0 is recorded; Main uses this flag to stop at the
    // next one.
    if (open_.empty()) topLevelSeen_ = true;
    open_.push_back(static_cast<USHORT>(nodes_.size()));
    nodes_.push_back(node);
    return true;
}

template <class Caps>
void Parser::FillCommon(Caps* caps, const CapHeader& header, const Usage& usage,
                        uint32_t dataIndex) {
    // Zeroing first leaves every field this template does not set, including the ones specific to
    // value capabilities, at 0.
    std::memset(caps, 0, sizeof *caps);
    caps->UsagePage = usage.page;
    caps->ReportID = header.reportId;
    caps->BitField = header.bitField;
    caps->LinkCollection = header.linkCollection;
    caps->LinkUsage = header.linkUsage;
    caps->LinkUsagePage = header.linkUsagePage;
    caps->IsAbsolute = header.isAbsolute;
    caps->IsRange = usage.range;
    caps->IsStringRange = locals_.string.IsRange();
    caps->IsDesignatorRange = locals_.designator.IsRange();
    if (usage.range) {
        caps->Range.UsageMin = usage.min;
        caps->Range.UsageMax = usage.max;
        caps->Range.DataIndexMin = static_cast<USHORT>(dataIndex);
        // A range's data indices are consecutive. Usages 1 through 8 starting at data index 4 take
        // indices 4 through 11.
        caps->Range.DataIndexMax = static_cast<USHORT>(dataIndex + (usage.max - usage.min));
    } else {
        caps->NotRange.Usage = usage.min;
        caps->NotRange.DataIndex = static_cast<USHORT>(dataIndex);
    }
    if (locals_.string.IsRange()) {
        caps->Range.StringMin = locals_.string.min;
        caps->Range.StringMax = locals_.string.max;
    } else {
        caps->NotRange.StringIndex = locals_.string.index;
    }
    if (locals_.designator.IsRange()) {
        caps->Range.DesignatorMin = locals_.designator.min;
        caps->Range.DesignatorMax = locals_.designator.max;
    } else {
        caps->NotRange.DesignatorIndex = locals_.designator.index;
    }
}

bool Parser::AddField(int type, uint32_t flags) {
    const Globals& g = globals_;
    // Both factors are capped before they are multiplied, so the 64-bit product cannot overflow.
    // The per-report sum is checked against the byte limit before it is committed.
    if (g.reportSize > kMaxFieldValue || g.reportCount > kMaxFieldValue) return false;
    const uint64_t bits = uint64_t(g.reportSize) * g.reportCount;
    uint32_t& reportBits = reportBits_[type][g.reportId];
    if (reportBits + bits > uint64_t(kMaxReportBytes) * 8) return false;
    reportBits += static_cast<uint32_t>(bits);
    // The bits are counted even when there is no usage or the report count is zero; such an item
    // adds padding to the report length but no capability.
    reportSeen_[type][g.reportId] = true;

    const std::vector<Usage>& usages = locals_.usages;
    if (g.reportCount == 0 || usages.empty()) return true;

    // Array items are always buttons. Variable items are buttons only when each field is a single
    // bit, and are values otherwise.
    const bool isButton = !(flags & kVariable) || g.reportSize == 1;
    const bool isArray = !(flags & kVariable);
    const size_t n = usages.size();

    // Usage 0 means no usage: its field is there, its capability is not.
    auto present = [](const Usage& u) { return u.min != 0 || u.max != 0; };
    uint32_t newIndices = 0;
    size_t newCaps = 0;
    for (const Usage& u : usages) {
        if (!present(u)) continue;
        newIndices += uint32_t(u.max - u.min) + 1;
        ++newCaps;
    }
    // Both limits are tested before anything is pushed, so a failing item leaves the output lists
    // unchanged.
    if (dataIndices_[type] + newIndices > kMaxDataIndices) return false;
    size_t existing = isButton ? out_->buttons[type].size() : out_->values[type].size();
    if (existing + newCaps > kMaxCapsPerType) return false;

    CapHeader header;
    header.reportId = g.reportId;
    header.bitField = Low16(flags);
    header.isAbsolute = !(flags & kRelative);
    if (open_.empty()) {
        header.linkCollection = 0;
        header.linkUsage = 0;
        header.linkUsagePage = 0;
    } else {
        // A field outside every collection reports collection 0 with zero usage and page.
        // Otherwise it reports the innermost open collection's node.
        const LinkNode& node = nodes_[open_.back()];
        header.linkCollection = open_.back();
        header.linkUsage = node.usage;
        header.linkUsagePage = node.usagePage;
    }

    // Each usage but the last takes one field (a range one per usage); the
    // last takes the fields left over.
    uint32_t fieldsBefore = 0;
    // This sum covers all usages but the last, including usage-0 ones, because every usage
    // consumes fields whether or not it yields a capability.
    for (size_t i = 0; i + 1 < n; ++i) fieldsBefore += uint32_t(usages[i].max - usages[i].min) + 1;

    // Capabilities are listed last usage first. Data indices follow that
    // order for variable items and the declaration order for arrays.
    uint32_t next = dataIndices_[type];
    // For arrays, the counter starts past the end and counts down while the loop walks backward,
    // so declaration order is kept. For usages A and B starting at 10, B gets 11 and A gets 10; a
    // variable item gives B 10 and A 11.
    if (isArray) next += newIndices;
    for (size_t k = n; k-- > 0;) {
        const Usage& u = usages[k];
        if (!present(u)) continue;
        const uint32_t width = uint32_t(u.max - u.min) + 1;
        uint32_t index;
        if (isArray) {
            next -= width;
            index = next;
        } else {
            index = next;
            next += width;
        }
        if (isButton) {
            HIDP_BUTTON_CAPS caps;
            FillCommon(&caps, header, u, index);
            out_->buttons[type].push_back(caps);
        } else {
            HIDP_VALUE_CAPS caps;
            FillCommon(&caps, header, u, index);
            caps.HasNull = (flags & kNullState) ? 1 : 0;
            caps.BitSize = static_cast<USHORT>(g.reportSize);
            uint32_t count = 1;
            // Only a single last usage absorbs the leftover fields. For three single usages with
            // report count 5, the first two count 1 each and the last counts 5 - 2 = 3; with count
            // 1 it gets 0.
            if (k + 1 == n && !u.range)
                count = g.reportCount > fieldsBefore ? g.reportCount - fieldsBefore : 0;
            caps.ReportCount = static_cast<USHORT>(count);
            caps.UnitsExp = g.unitExponent;
            caps.Units = g.unit;
            caps.LogicalMin = g.logicalMin;
            caps.LogicalMax = g.logicalMax;
            caps.PhysicalMin = g.physicalMin;
            caps.PhysicalMax = g.physicalMax;
            out_->values[type].push_back(caps);
        }
    }
    dataIndices_[type] += newIndices;
    return true;
}

void Parser::Finish() {
    HIDP_CAPS& caps = out_->caps;
    std::memset(&caps, 0, sizeof caps);
    // The device's top-level usage comes from node 0, the first collection opened, which Run
    // guarantees exists.
    caps.UsagePage = nodes_.front().usagePage;
    caps.Usage = nodes_.front().usage;
    USHORT lengths[3] = {};
    for (int type = 0; type < 3; ++type) {
        for (int id = 0; id < 256; ++id) {
            if (!reportSeen_[type][id]) continue;
            // Bounded by kMaxReportBytes, so the ID byte still fits.
            USHORT bytes = static_cast<USHORT>((reportBits_[type][id] + 7) / 8 + 1);
            // Each report type reports the length of its largest report. For example, 33 bits
            // under ID 2 give (33 + 7) / 8 + 1 = 6 bytes.
            lengths[type] = std::max(lengths[type], bytes);
        }
    }
    caps.InputReportByteLength = lengths[HidP_Input];
    caps.OutputReportByteLength = lengths[HidP_Output];
    caps.FeatureReportByteLength = lengths[HidP_Feature];
    // All these narrowing casts are safe: the node, capability and data index counts were each
    // capped during the parse at or below 0xFFFF.
    caps.NumberLinkCollectionNodes = static_cast<USHORT>(nodes_.size());
    caps.NumberInputButtonCaps = static_cast<USHORT>(out_->buttons[HidP_Input].size());
    caps.NumberInputValueCaps = static_cast<USHORT>(out_->values[HidP_Input].size());
    caps.NumberInputDataIndices = static_cast<USHORT>(dataIndices_[HidP_Input]);
    caps.NumberOutputButtonCaps = static_cast<USHORT>(out_->buttons[HidP_Output].size());
    caps.NumberOutputValueCaps = static_cast<USHORT>(out_->values[HidP_Output].size());
    caps.NumberOutputDataIndices = static_cast<USHORT>(dataIndices_[HidP_Output]);
    caps.NumberFeatureButtonCaps = static_cast<USHORT>(out_->buttons[HidP_Feature].size());
    caps.NumberFeatureValueCaps = static_cast<USHORT>(out_->values[HidP_Feature].size());
    caps.NumberFeatureDataIndices = static_cast<USHORT>(dataIndices_[HidP_Feature]);
}

bool IsValid(PHIDP_PREPARSED_DATA preparsed) {
    return preparsed != nullptr && preparsed->magic == kMagic;
}

bool IsReportType(HIDP_REPORT_TYPE type) {
    return type == HidP_Input || type == HidP_Output || type == HidP_Feature;
}

// Copies the matching entries that fit. As on Windows, *length then says how
// many entries match in all, so a caller with too small a buffer learns the
// size it needs while the entries that fit are already in place.
template <class Caps, class Match>
NTSTATUS CopyMatching(const std::vector<Caps>& all, Match match, Caps* out, USHORT* length) {
    // The caller's *length is its buffer capacity on entry; on return it holds the total match
    // count, capped at 0xFFFF.
    const USHORT capacity = *length;
    size_t matching = 0;
    for (const Caps& caps : all) {
        if (!match(caps)) continue;
        if (matching < capacity) out[matching] = caps;
        ++matching;
    }
    *length = static_cast<USHORT>(std::min<size_t>(matching, 0xFFFF));
    if (matching == 0) return HIDP_STATUS_USAGE_NOT_FOUND;
    return matching > capacity ? HIDP_STATUS_BUFFER_TOO_SMALL : HIDP_STATUS_SUCCESS;
}

}  // namespace

HIDP_PREPARSED_DATA* ParseReportDescriptor(const uint8_t* bytes, size_t length) {
    // The preparsed data is heap-allocated without throwing, and the Parser writes into it
    // directly. On any failure, including a bad_alloc thrown while a vector grows, the partial
    // result is deleted and nullptr is returned.
    HIDP_PREPARSED_DATA* data = new (std::nothrow) HIDP_PREPARSED_DATA();
    if (data == nullptr) return nullptr;
    try {
        Parser parser(data);
        if (parser.Run(bytes, length)) {
            data->magic = kMagic;
            return data;
        }
    } catch (const std::bad_alloc&) {
    }
    delete data;
    return nullptr;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) {
    if (!IsValid(preparsed)) return FALSE;
    // The magic is cleared before the delete, so IsValid no longer accepts this object.
    preparsed->magic = 0;
    delete preparsed;
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, PHIDP_CAPS caps) {
    if (!IsValid(preparsed)) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    if (caps == nullptr) return kStatusInvalidParameter;
    *caps = preparsed->caps;
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetSpecificButtonCaps(HIDP_REPORT_TYPE reportType, USAGE usagePage,
                                    USHORT linkCollection, USAGE usage,
                                    PHIDP_BUTTON_CAPS buttonCaps, USHORT* length,
                                    PHIDP_PREPARSED_DATA preparsed) {
    if (!IsValid(preparsed)) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    if (!IsReportType(reportType)) return HIDP_STATUS_INVALID_REPORT_TYPE;
    // A null buffer is allowed only with a capacity of 0, which lets a caller ask for the match
    // count alone and get BUFFER_TOO_SMALL when any exist.
    if (length == nullptr || (buttonCaps == nullptr && *length != 0))
        return kStatusInvalidParameter;
    auto match = [=](const HIDP_BUTTON_CAPS& caps) {
        // A zero page, link collection or usage matches anything. A nonzero usage matches a range
        // capability that contains it, or a single capability that equals it.
        if (usagePage != 0 && caps.UsagePage != usagePage) return false;
        if (linkCollection != 0 && caps.LinkCollection != linkCollection) return false;
        if (usage == 0) return true;
        if (caps.IsRange) return caps.Range.UsageMin <= usage && usage <= caps.Range.UsageMax;
        return caps.NotRange.Usage == usage;
    };
    return CopyMatching(preparsed->buttons[reportType], match, buttonCaps, length);
}

NTSTATUS HidP_GetValueCaps(HIDP_REPORT_TYPE reportType, PHIDP_VALUE_CAPS valueCaps,
                           USHORT* length, PHIDP_PREPARSED_DATA preparsed) {
    if (!IsValid(preparsed)) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    if (!IsReportType(reportType)) return HIDP_STATUS_INVALID_REPORT_TYPE;
    if (length == nullptr || (valueCaps == nullptr && *length != 0))
        return kStatusInvalidParameter;
    // Every value capability of the requested report type matches; there is no filter.
    auto all = [](const HIDP_VALUE_CAPS&) { return true; };
    return CopyMatching(preparsed->values[reportType], all, valueCaps, length);
}
