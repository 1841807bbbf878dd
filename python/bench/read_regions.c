/* The reference of bench_read.py: the same rectangles read through the C interface alone.
 * Usage: read_regions SLIDE LEVEL RECTS_FILE ROUNDS
 * RECTS_FILE holds one "x y width height" per line, in pixels of LEVEL. Each round opens a fresh
 * handle (untimed, default tile cache, as the Python side does), then reads every rectangle as
 * RGB into one buffer; the seconds of each round's reads are printed, one line per round. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <qrx_sdk.h>

typedef struct {
  uint32_t x, y, w, h;
} Rect;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: read_regions SLIDE LEVEL RECTS_FILE ROUNDS\n");
    return 2;
  }
  const uint32_t level = (uint32_t)strtoul(argv[2], NULL, 10);
  const int rounds = atoi(argv[4]);
  FILE* list = fopen(argv[3], "r");
  if (list == NULL) return 1;
  Rect* rects = NULL;
  size_t count = 0, capacity = 0, largest = 0;
  Rect r;
  while (fscanf(list, "%u %u %u %u", &r.x, &r.y, &r.w, &r.h) == 4) {
    if (count == capacity) {
      capacity = capacity ? capacity * 2 : 256;
      rects = realloc(rects, capacity * sizeof(Rect));
      if (rects == NULL) return 1;
    }
    rects[count++] = r;
    if ((size_t)r.w * r.h * 3 > largest) largest = (size_t)r.w * r.h * 3;
  }
  fclose(list);
  uint8_t* pixels = malloc(largest ? largest : 1);
  if (pixels == NULL) return 1;
  for (int round = 0; round < rounds; ++round) {
    QrxFormatFileObj* slide = GetQrxReader(argv[1]);
    if (slide == NULL) return 1;
    const double start = Now();
    for (size_t i = 0; i < count; ++i) {
      const uint32_t code = QrxReadRegionPixels(slide, level, rects[i].x, rects[i].y, rects[i].w, rects[i].h,
                                                QRX_PIXEL_RGB, pixels, (size_t)rects[i].w * 3);
      if (code != 0) {
        fprintf(stderr, "error 0x%08X\n", code);
        return 1;
      }
    }
    printf("%.6f\n", Now() - start);
    DestroyQrxReader(slide);
  }
  free(pixels);
  free(rects);
  return 0;
}
