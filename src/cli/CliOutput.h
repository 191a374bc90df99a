#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Output.h"
#include "rom/HeaderFacts.h"
#include "rom/RomLoader.h"
#include "search/CallSearch.h"
#include "search/CallTargets.h"
#include "search/Callers.h"

class TWorkers;

// The five status values, each after the label of its panel: "Filename : game.z64".
void WriteInfo(TOutput& out, const tStatusValues& status);

// The header facts after the status values, one line each: "CIC : 6102" and so on.
void WriteFacts(TOutput& out, const tHeaderFacts& facts);
// The status values (as ImageFields gives them) and the facts as one JSON object; each
// address and checksum word as its text and, beside it under the same key and "_value", its
// number.
void WriteInfoJson(TOutput& out, const tStatusValues& status, tFormat byteOrder,
                   const tHeaderFacts* facts);

// Jsonl: one compact JSON object a row, each line whole, for tools that read JSON as a stream.
enum class tResultFormat { Text, Csv, Json, Wide, Jsonl };

// The image whose rows a writer writes.
struct tImageRows {
    // Its summary: JSON's "image" object; without one (a list of no image's) JSON is the bare
    // array of the rows.
    const tStatusValues* Status = nullptr;
    tFormat ByteOrder = FormatNone; // as the image is read
    // Its path as given. Jsonl rows carry it always, as "image"; with several images every
    // row of the other formats does too: text and wide before the row and a colon, CSV in a
    // first column "image", JSON as the image object's "path".
    std::string_view Path;
    bool Several = false;
    // Whether this image's rows are the first written (CSV writes its heading once).
    bool First = true;
};

// The image summary's fields as JSON values, typed, in order: "filename", "name" (the header's
// name without the spaces and zero bytes that pad it; null without a header, as "country"),
// "country", "size" (a number), "format" (the status bar's text) and "byte_order" (as the scene
// names the file types: "z64", "v64" or "n64"; null for the order that has no such name).
std::vector<std::pair<std::string_view, std::string>> ImageFields(const tStatusValues& status,
                                                                  tFormat byteOrder);

// What a search found, in the results list's order.
struct tResultSource {
    const std::vector<tSymbol>& Symbols;
    const tCallMatches& Matches;
    const tResultOrder& Order;
    const TSortedRowList& SymbolTable; // names the callers
    const TCrossReference& CrossReference;
    // When the search unpacked blocks: the blocks and each match's place; otherwise empty.
    const std::vector<tBlock>& Blocks;
    const tInnerPlaces& Places;
    const tCandidates& Candidates; // of each match
    // With references: for each match, the words from its lui to it (see TAppState::HiWords);
    // null without them, and then the formats have no hi_offset column.
    const std::vector<std::uint8_t>* HiWords = nullptr;
    tImageRows Image = {};
};

// Writes the rows of a search straight from its matches: text (name, tab, offset text), wide
// (name, offset, kind, address, caller, segment, candidates, tab-separated), CSV
// ("function,offset,kind,address,caller,container,inner_offset,segment,candidates" records,
// RFC 4180), JSON ({"image": {...}, "results": [...]}; the bytes of names are Latin-1
// characters, written as UTF-8) or jsonl (a results row's object a line, "image" first). Text and
// wide escape control bytes. Each name is quoted or escaped once, however many rows it has. The
// rows are formatted in pieces on the threads of `workers` and written in order (see WritePieces);
// the bytes are the same for any number of threads.
void WriteResults(TOutput& out, tResultFormat format, const tResultSource& source,
                  TWorkers& workers);

// WriteResults in two steps: the names that the rows need are quoted when it is made, before
// the source's order is read, which need only be ready for Write; so the names can be made on
// one thread while the order is made on another.
class TResultRows;
class TResultWriter {
public:
    TResultWriter(tResultFormat format, const tResultSource& source);
    ~TResultWriter();
    TResultWriter(const TResultWriter&) = delete;
    TResultWriter& operator=(const TResultWriter&) = delete;
    void Write(TOutput& out, TWorkers& workers) const;

private:
    std::unique_ptr<TResultRows> rows_;
};

// The blocks of `blocks`: file offset, format, packed and unpacked size (CSV
// "offset,format,packed_size,unpacked_size"; JSON {"image": {...}, "blocks": [...]}).
void WriteBlocks(TOutput& out, tResultFormat format, const std::vector<tBlock>& blocks,
                 const tImageRows& image = {});

// The CSV heading of each listing, with the image column of several images.
std::string ResultsCsvHeading(bool several, bool refs);
std::string TargetsCsvHeading(bool several, bool refs);
std::string BlocksCsvHeading(bool several);

// The same, a block at a time as each is known: the heading (CSV's, JSON's image) when it is
// made, each block as it is added, JSON's end once Finish is called.
class TBlocksWriter {
public:
    TBlocksWriter(TOutput& out, tResultFormat format, const tImageRows& image = {});
    void Add(const tBlock& block);
    void Finish();

private:
    TOutput& out_;
    tResultFormat format_;
    std::string lead_; // before each row: the image's, with several
    std::size_t count_ = 0;
};
// The targets of `targets`, each with its J and JAL counts and the name the table gives it (the
// first row at that address, in table order; empty for none): text (TARGET, JAL, J, NAME, tab-
// separated), CSV ("target,jal,j,function,segment"), JSON ({"image": {...}, "targets": [...]},
// each target with "target_value" beside its text and "function" null for none) or jsonl.
// Formatted on the threads of `workers` as WriteResults is.
void WriteTargets(TOutput& out, tResultFormat format, std::span<const tCallTarget> targets,
                  std::span<const std::string* const> names, TWorkers& workers,
                  const tImageRows& image = {});

// Which targets a listing keeps, and their names: the first row of `Table` at each target's
// address (`Rows` indexes the table).
struct tTargetNaming {
    const TCallerIndex& Rows;
    const TSortedRowList& Table;
    std::uint64_t MinCalls = 0; // keep the targets of at least this many words
    bool Unnamed = false;       // keep only the targets the table does not name
    // The segments (a target's is the one whose RAM range holds it), and the targets that
    // several hold, counted per segment (see TAppState::SharedTargets), in their order.
    const std::vector<tSegment>& Segments;
    const std::vector<tSegmentTarget>& Shared;
};

// Targets with their references (see TAppState::TargetsWithReferences), kept as `naming` says
// (MinCalls counting the references too): TARGET, JAL, J, PTR, HILO, NAME in text, and
// "target,jal,j,ptr,hilo,function,segment" in CSV; JSON objects with those fields.
void WriteTargetsWithReferences(TOutput& out, tResultFormat format,
                                std::span<const tSegmentTarget> targets,
                                const tTargetNaming& naming, const tImageRows& image = {});

// The targets of `buckets`, kept and named as `naming` says, as WriteTargets writes a list: each
// piece of buckets sorted, counted, named and formatted on its own thread.
void WriteTargets(TOutput& out, tResultFormat format, const TTargetBuckets& buckets,
                  const tTargetNaming& naming, TWorkers& workers, const tImageRows& image = {});
