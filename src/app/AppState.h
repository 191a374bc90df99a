#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io/InputFile.h"
#include "rom/HeaderFacts.h"
#include "rom/RomLoader.h"
#include "rom/Segments.h"
#include "search/CallSearch.h"
#include "search/CallTargets.h"
#include "search/Callers.h"
#include "search/Overlays.h"
#include "search/ReferenceSearch.h"
#include "symbols/RowChanges.h"
#include "symbols/SortedRowList.h"
#include "symbols/SymbolFile.h" // IWYU pragma: export
#include "symbols/SymbolFormats.h"

// The format of a symbol file, told by its first block.
tSymbolFormat DetectSymbolFileFormat(const std::string& path);
tSymbolFormat DetectSymbolFileFormat(TInputFile& file);

// Whether a search reads the words as stored or unpacks the compressed blocks.
enum class tUnpacking { None, Blocks };

// Everything a session of the tool holds between commands (the loaded image, the symbol table,
// the results, the summary and the symbols of the last search) and the commands that every front
// end calls. A failure ends a command where it happens and leaves whatever it changed before.
class TAppState {
public:
    tRomInfo RomInfo;
    TSortedRowList SymbolTable; // caption: offset text, detail: name
    TSortedRowList Results;     // caption: function name, detail: offset text
    // The matches of the result rows, in the order the searches found them: a row's tag is the
    // index of its match, which gives its kind and offset. Each match's Symbol() indexes the
    // symbols of its own search. Emptied with the results (and by a search into empty results).
    std::vector<tCallMatch> ResultMatches;
    tStatusValues Status;
    std::vector<tSymbol> Symbols;
    TScanner Scanner;   // holds the matches of the last search
    tHeaderFacts Facts; // of the loaded image: CIC, load address, checksum and so on
    // Segments that map file offsets to RAM addresses: given by the user, and those of the
    // symbol file (a linker map's), which take the place of the default one.
    std::vector<tSegment> GivenSegments;
    std::vector<tSegment> SymbolFileSegments;
    // The size of a given segment that runs to the end of the file or, given at a block's
    // offset, to the end of the block's unpacked bytes.
    static constexpr std::uint64_t ToTheEnd = std::numeric_limits<std::uint64_t>::max();
    // The homes of the table's rows: a row with a home has the tag k + 1 for SymbolHomes[k];
    // the names of their segments (a home's Name is 1 + an index into them).
    std::vector<tKeptHome> SymbolHomes;
    std::vector<std::string> SymbolHomeNames;
    // The segment name of a home; empty for none.
    const std::string& HomeName(const tKeptHome& home) const {
        static const std::string None;
        return home.Name != 0 && home.Name <= SymbolHomeNames.size()
                   ? SymbolHomeNames[home.Name - 1]
                   : None;
    }
    // The table row of each of Symbols, and the candidates of each match, of the last search.
    std::vector<std::uint32_t> SymbolRows;
    tCandidates Candidates;
    // The overlay rule that the last search followed, when the rows had homes.
    std::optional<TOverlayRule> SearchRule;
    // For each row of ResultMatches, the address its call reaches and, when the rows have homes,
    // its candidates (empty otherwise: the table's rows at the address are).
    std::vector<std::uint32_t> ResultTargets;
    std::vector<std::uint32_t> ResultCandidates;

    // The segments of the loaded image: those given, then the symbol file's or, without them,
    // the default one: for an image with a byte order, from 0x1000 to its end at the load
    // address. A file without a byte order has none.
    TSegmentMap Segments() const;
    // The homes of the table's rows, resolved among the segments of Segments() and then the
    // blocks' (as TCrossReference numbers them); a home whose segment is not there is none.
    TOverlayRule OverlayRule() const;
    // The segments as OverlayRule() numbers them, without the rule: those of `segments` (of
    // Segments()), then one for each block (empty where no given segment maps it).
    std::vector<tSegment> RuleSegments(const TSegmentMap& segments) const;
    // The size of each table row's function in bytes, 0 where unknown.
    std::vector<std::uint32_t> RowSizes() const;
    // The segments that splat rows with `rom:` tell (and no given or symbol file segment
    // holds): the rows of one segment name, or without one of one distance between file offset
    // and address (other than the default segment's), make a segment from the first one's
    // offset to the first row of another after its last, the next known segment or the end of
    // the file.
    std::vector<tSegment> HomeSegments() const;
    // For an image with a byte order, from 0x1000 to its end at the load address.
    std::optional<tSegment> DefaultSegment() const;
    // Addresses and callers of call sites, from the table as it stands. With `rule`, the rows'
    // homes are those of that rule, which must be the one OverlayRule() would make now (the last
    // search's, SearchRule, when nothing has changed since), rather than a rule made again.
    TCrossReference CrossReference(const TOverlayRule* rule = nullptr) const;
    // What a result row's call is, as far as it is known: "JAL at 0x80000410 in GameMain+0x10".
    std::string ResultSiteText(std::size_t resultRow, const TCrossReference& xref) const;
    // For each block of Blocks, the given segment that maps its unpacked bytes, if any.
    std::vector<std::optional<tSegment>> BlockSegments() const;
    // The given segment that maps the unpacked bytes of `block`, if any.
    std::optional<tSegment> GivenSegmentOfBlock(const tBlock& block) const;

    // The compressed blocks found by the last search that unpacked them, and where each of its
    // matches lies (empty after a search that read the stored words).
    std::vector<tBlock> Blocks;
    tInnerPlaces Places;
    // For each match of the last search with references, the words from its lui to its low
    // instruction (0 for all but HILO); empty after a search without them, or that found none.
    std::vector<std::uint8_t> HiWords;

    // Who is told of the one-row commands below, for each list; null for no one.
    void ObserveRows(TRowListObserver* symbolTable, TRowListObserver* results);

    // Open ROM: the summary, the image record and both lists are reset before the file is
    // opened, so a failure leaves no image loaded (or, for a recognised image shorter than its
    // header, an image loaded with the summary still "-").
    void LoadRom(const std::string& path);
    // The same for a front end that searches several images with one table: the image's record,
    // summary and facts, and the results emptied, but the symbol table kept.
    void LoadImageKeepingSymbols(const std::string& path);
    // Open COD: empties both lists, then reads the file's rows into the table.
    void ReadSymbolFile(const std::string& path, TMessenger& messenger);
    // The same for a file in any of the symbol file formats: only its function rows become
    // table rows, and a linker map's segments take the place of the default one.
    void ReadSymbolFile(const std::string& path, TMessenger& messenger, tSymbolFormat format);
    // The same for a file already open, read from where it stands (DetectSymbolFileFormat does
    // not move it).
    void ReadSymbolFile(TInputFile& file, TMessenger& messenger, tSymbolFormat format);
    // Adds the rows of another state's table (read from another symbol file) after this one's
    // equals, with their homes and segments.
    void AppendSymbolsOf(TAppState&& other);
    // Save COD.
    void WriteSymbolFile(const std::string& path) const;
    // The table's rows as a symbol file of `format` (.cod: CR LF; Project64 and splat: LF), in
    // table order. A row that the format cannot hold fails, naming the row, before anything is
    // made.
    std::string SymbolFileText(tSymbolFormat format) const;
    // The same, written to `path` by the safe replace of Save COD.
    void WriteSymbolFile(const std::string& path, tSymbolFormat format) const;

    // Search All: every row of the table, in table order; nothing happens with an empty table or
    // no image loaded. Returns the matches, in the scan's order, valid until the next search.
    const tCallMatches& SearchAll();
    // Search Selected: the row at `selectedRow`; nothing happens without one or without an image.
    const tCallMatches& SearchSelected(std::optional<std::size_t> selectedRow);
    // The rows at `rows` (table indexes), in one scan, without appending result rows: for front
    // ends that write the results straight from the matches (see ResultOrder).
    // With tUnpacking::Blocks the compressed blocks are unpacked and their words read in the
    // place of their packed bytes.
    // With `refs`, the references to the rows' addresses (PTR words, HILO pairs) are matches
    // too, among the calls in file order, and HiWords tells each one's lui.
    const tCallMatches& FindCalls(const std::vector<std::size_t>& rows,
                                  tUnpacking unpacking = tUnpacking::None, bool refs = false);

    // The commands that change one row; each returns the row's index afterwards.
    // Every target of every J and JAL word of the image, in ascending order: with
    // tUnpacking::Blocks the words of the blocks' unpacked bytes count instead of their packed
    // ones. Sets Blocks as a search does.
    tCallTargets FindCallTargets(tUnpacking unpacking = tUnpacking::None);
    // The same as the keys of the words, bucket by bucket, for front ends that write the targets
    // straight from them.
    TTargetBuckets FindCallTargetBuckets(tUnpacking unpacking = tUnpacking::None);
    // The targets that the RAM ranges of several segments hold, counted per segment (see
    // tSegmentTarget) by a search of their call words, in ascending order of target and, for one
    // target, the calls without a segment first, then the segments in order. Each is named by
    // the first row in table order at its address homed in its segment or without a home (for
    // the calls without a segment, the first row at its address). Empty when no two segments
    // share RAM. `segments` must outlive the result.
    std::vector<tSegmentTarget> SharedTargets(tUnpacking unpacking,
                                              const std::vector<tSegment>& segments);
    // Every target of the image's J and JAL words and of its references to the table's
    // addresses (PTR words, HILO pairs), in ascending order: one a target, with the segment whose
    // RAM holds it (if one does) and the first row at its address, or, for a target that several
    // segments hold, as SharedTargets counts them, the references counted the same way.
    // `segments` is made the segments as the overlay rule sees them, which the rows point into.
    // The compressed blocks of the loaded image, in file order, as a search that unpacks finds
    // them.
    std::vector<tBlock> FindImageBlocks();
    // The same blocks, each handed to each(block) as it is known.
    void ForEachImageBlock(const std::function<void(const tBlock&)>& each);
    // Searches run on the threads the machine has for them.
    void UseMachineThreads();

    std::vector<tSegmentTarget> TargetsWithReferences(tUnpacking unpacking,
                                                      std::vector<tSegment>& segments);

    // The symbol editor's Add: the row goes after its equals.
    std::size_t AddSymbol(std::string offsetText, std::string name);
    // Delete: removes the symbol table's row at `index`.
    void DeleteSymbol(std::size_t index);
    // A result's caption edited in place: the row moves to its place in the order.
    std::size_t RenameResult(std::size_t index, std::string caption);

private:
    // The table, the results and the symbol file's segments and homes emptied.
    void ClearSymbols();
    // Reads an open symbol file into the emptied table, with its segments and homes.
    void ReadOpenSymbolFile(TInputFile& file, TMessenger& messenger, tSymbolFormat format);
    const tCallMatches& ScanAndAppend();
    // The symbols of the table's rows at `rows` (table indexes), or of every row for none; a row
    // whose offset text is no address fails, the first in table order for every row.
    std::vector<tSymbol> TableSymbols(const std::vector<std::size_t>* rows);
    // Scans the image for the words of Symbols (with `refs`, also for references to their
    // addresses), keeping what the overlay rule keeps, with their places, HiWords and
    // Candidates. A failure is kept in `failure`, with the matches found before it.
    const tCallMatches& ScanSymbols(bool unpack, bool refs, std::exception_ptr& failure);
    tCallMatches ruledMatches_;
    // Merges `refs` into `calls` (the scanner's) in file order, with their places and HiWords.
    // `refCandidates`: the candidates of each of refs, when the calls' are counted.
    const tCallMatches& MergeReferences(const tCallMatches& calls, tReferenceFinds refs,
                                        std::vector<std::uint32_t> refCandidates);
    tCallMatches referencedMatches_;
    // The keys of every J and JAL word, as the pass found them on its threads.
    tTargetKeyRuns CallTargetKeys(tUnpacking unpacking);
    // The rows as (address, name) for the formats that write addresses; a row whose offset text
    // is not an address fails, naming the row.
    std::vector<tNamedAddress> NamedAddresses(tSymbolFormat format) const;
    // The first row in table order at `address` homed in `segment` (an index among the rule's
    // segments) or without a home; for NoSegment, the first row at the address.
    std::optional<std::size_t> FirstRowAt(std::uint32_t address, std::uint32_t segment,
                                          const TOverlayRule& rule, const TCallerIndex& rows) const;
    // The file offset of `address` in the symbol file's segment named `segment`, if it holds it.
    std::optional<std::uint64_t> RomOffsetIn(const std::string& segment,
                                             std::uint32_t address) const;
    // Fails for a row that a .cod file cannot hold; appends the rows as its lines to `text`.
    void CheckCodWritable(std::string* text = nullptr) const;
    void AppendMatches(const tCallMatches& found);
    void ClearResults();
    TRowListObserver* symbolTableObserver_ = nullptr;
    TRowListObserver* resultsObserver_ = nullptr;
};
