/* A plain call search, the way one would first write it in C, for the benchmark to measure the
 * command-line program against: one thread, the symbol file read line by line with stdio, a hash
 * table of the J and JAL words of its symbols, the image read in blocks with fread and each word
 * looked up, one printf a call site.
 *
 * Usage: plain_search IMAGE SYMBOLS.cod
 * Prints "name<TAB>0xOFFSET" a call site, in file order (the symbols of one word in file order). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct symbol {
    uint32_t word;
    char *name;
    struct symbol *next; /* the next symbol in the same slot */
};

#define SLOTS (1u << 16)
static struct symbol *slots[SLOTS];

static unsigned slot_of(uint32_t word) {
    return (word * 2654435761u) >> 16;
}

static void add(uint32_t word, const char *name) {
    struct symbol *s = malloc(sizeof *s);
    struct symbol **at = &slots[slot_of(word)];
    s->word = word;
    s->name = strdup(name);
    s->next = NULL;
    while (*at)
        at = &(*at)->next;
    *at = s;
}

/* Lines "0xADDRESS,name" (or "$ADDRESS,name"), each ending in CR LF or LF. */
static void read_symbols(const char *path) {
    FILE *f = fopen(path, "rb");
    char line[4096];
    if (!f) {
        perror(path);
        exit(1);
    }
    while (fgets(line, sizeof line, f)) {
        char *comma = strchr(line, ',');
        char *digits = line[0] == '$' ? line + 1 : line + 2;
        uint32_t address, target;
        if (!comma || strlen(line) < 2 || !(line[0] == '$' || line[1] == 'x' || line[1] == 'X'))
            continue;
        line[strcspn(line, "\r\n")] = 0;
        address = (uint32_t)strtoul(digits, NULL, 16);
        target = (address >> 2) & 0x03FFFFFF;
        add((2u << 26) | target, comma + 1); /* J */
        add((3u << 26) | target, comma + 1); /* JAL */
    }
    fclose(f);
}

int main(int argc, char **argv) {
    static unsigned char block[65536];
    FILE *image;
    size_t n, i;
    uint64_t offset = 0;
    int order = 0; /* 0 big-endian, 1 byte pairs swapped (V64), 2 words reversed (N64) */
    if (argc != 3) {
        fprintf(stderr, "usage: plain_search IMAGE SYMBOLS.cod\n");
        return 2;
    }
    read_symbols(argv[2]);
    image = fopen(argv[1], "rb");
    if (!image) {
        perror(argv[1]);
        return 1;
    }
    while ((n = fread(block, 1, sizeof block, image)) > 0) {
        if (offset == 0 && n >= 4)
            order = block[0] == 0x37 ? 1 : block[0] == 0x40 ? 2 : 0;
        for (i = 0; i + 4 <= n; i += 4) {
            const unsigned char *b = block + i;
            uint32_t word = order == 1   ? (uint32_t)b[1] << 24 | (uint32_t)b[0] << 16 |
                                             (uint32_t)b[3] << 8 | b[2]
                            : order == 2 ? (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 |
                                               (uint32_t)b[1] << 8 | b[0]
                                         : (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 |
                                               (uint32_t)b[2] << 8 | b[3];
            struct symbol *s;
            if ((word >> 26) != 2 && (word >> 26) != 3)
                continue;
            for (s = slots[slot_of(word)]; s; s = s->next)
                if (s->word == word)
                    printf("%s\t0x%08X\n", s->name, (unsigned)(offset + i));
        }
        offset += n;
    }
    fclose(image);
    return 0;
}
