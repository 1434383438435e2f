/* Another program on a HID++ node, as a settings tool is at its start:
 * writes setCidReporting (ReprogControls, function 3) for one control with
 * its own software id, leaving the control not diverted, and waits for the
 * device's reply to it.
 *
 *   vmwriter <hidraw node> <device index> <feature index> <control id>
 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { kLongId = 0x11, kLongLen = 20, kSoftwareId = 0x0B, kSetReporting = 3 };

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <hidraw node> <device index> <feature index> <control id>\n", argv[0]);
    return 2;
  }
  const unsigned index = (unsigned)strtoul(argv[2], NULL, 0);
  const unsigned feature = (unsigned)strtoul(argv[3], NULL, 0);
  const unsigned cid = (unsigned)strtoul(argv[4], NULL, 0);
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  unsigned char out[kLongLen] = {kLongId, (unsigned char)index, (unsigned char)feature,
                                 (unsigned char)(kSetReporting << 4 | kSoftwareId), (unsigned char)(cid >> 8),
                                 (unsigned char)cid,
                                 0x02 /* divert: valid, off */};
  if (write(fd, out, sizeof out) != (ssize_t)sizeof out) {
    perror("write");
    return 1;
  }
  /* The reply carries our software id; every other report is another reader's. */
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      fprintf(stderr, "no reply\n");
      return 1;
    }
    unsigned char in[64];
    const ssize_t n = read(fd, in, sizeof in);
    if (n < 4 || in[1] != index || (in[3] & 0x0F) != kSoftwareId) continue;
    if (in[2] == feature && in[3] >> 4 == kSetReporting) return 0;
    if (in[2] == 0xFF || in[2] == 0x8F) {
      fprintf(stderr, "error reply\n");
      return 1;
    }
  }
}
