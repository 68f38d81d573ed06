/* Writes every entry of a LevelDB store as one line "<key hex> <value hex>",
 * in the store's key order, using only the library's plain C interface.
 * Usage: orvane_leveldb_dump <store directory> <output file> */
#include <stdio.h>
#include <stdlib.h>

#include <leveldb/c.h>

static void hex(FILE* out, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) fprintf(out, "%02x", (unsigned char)p[i]);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <store directory> <output file>\n", argv[0]);
    return 2;
  }
  char* err = NULL;
  leveldb_options_t* opts = leveldb_options_create();
  leveldb_t* db = leveldb_open(opts, argv[1], &err);
  if (err != NULL) {
    fprintf(stderr, "open: %s\n", err);
    return 1;
  }
  FILE* out = fopen(argv[2], "w");
  if (out == NULL) {
    perror("fopen");
    return 1;
  }
  leveldb_readoptions_t* ro = leveldb_readoptions_create();
  leveldb_iterator_t* it = leveldb_create_iterator(db, ro);
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
    size_t kn = 0, vn = 0;
    const char* k = leveldb_iter_key(it, &kn);
    const char* v = leveldb_iter_value(it, &vn);
    hex(out, k, kn);
    fputc(' ', out);
    hex(out, v, vn);
    fputc('\n', out);
  }
  leveldb_iter_get_error(it, &err);
  leveldb_iter_destroy(it);
  leveldb_readoptions_destroy(ro);
  leveldb_close(db);
  leveldb_options_destroy(opts);
  fclose(out);
  if (err != NULL) {
    fprintf(stderr, "iterate: %s\n", err);
    return 1;
  }
  return 0;
}
