#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
// The status values and the facts as one JSON object.
void WriteInfoJson(TOutput& out, const tStatusValues& status, const tHeaderFacts* facts);

enum class tResultFormat { Text, Csv, Json, Wide };

// What a search found, in the results list's order.
struct tResultSource {
    const tStatusValues& Status;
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
    // With several images: the image's path as given, which every row carries (text and wide
    // before the row and a colon, CSV in a first column "image", JSON as the image's "path"),
    // and whether this image's rows are the first (CSV writes its heading once).
    std::string_view ImagePath;
    bool First = true;
};

// Writes the rows of a search straight from its matches: text (name, tab, offset text), wide
// (name, offset, kind, address, caller, segment, candidates, tab-separated), CSV
// ("function,offset,kind,address,caller,container,inner_offset,segment,candidates" records,
// RFC 4180) or JSON
// ({"image": {...}, "results": [...]}; the bytes of names are Latin-1 characters, written as
// UTF-8). Text and wide escape control bytes. Each name is quoted or escaped once, however many
// rows it has. The rows are formatted in pieces on the threads of `workers` and written in order
// (see WritePieces); the bytes are the same for any number of threads.
void WriteResults(TOutput& out, tResultFormat format, const tResultSource& source,
                  TWorkers& workers);

// The blocks of `blocks`: file offset, format, packed and unpacked size.
void WriteBlocks(TOutput& out, tResultFormat format, const std::vector<tBlock>& blocks);

// The same, a block at a time as each is known (nothing is written before the first block or
// Finish): the CSV header first, JSON's brackets about them once Finish is called.
class TBlocksWriter {
public:
    TBlocksWriter(TOutput& out, tResultFormat format);
    void Add(const tBlock& block);
    void Finish();

private:
    TOutput& out_;
    tResultFormat format_;
    std::size_t count_ = 0;
};

// The targets of `targets`, each with its J and JAL counts and the name the table gives it (the
// first row at that address, in table order; empty for none): text (TARGET, JAL, J, NAME, tab-
// separated), CSV ("target,jal,j,name,segment") or JSON (an array of objects with those fields).
// Formatted on the threads of `workers` as WriteResults is.
void WriteTargets(TOutput& out, tResultFormat format, std::span<const tCallTarget> targets,
                  std::span<const std::string* const> names, TWorkers& workers);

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
// "target,jal,j,ptr,hilo,name,segment" in CSV; JSON objects with those fields.
void WriteTargetsWithReferences(TOutput& out, tResultFormat format,
                                std::span<const tSegmentTarget> targets,
                                const tTargetNaming& naming);

// The targets of `buckets`, kept and named as `naming` says, as WriteTargets writes a list: each
// piece of buckets sorted, counted, named and formatted on its own thread.
void WriteTargets(TOutput& out, tResultFormat format, const TTargetBuckets& buckets,
                  const tTargetNaming& naming, TWorkers& workers);
