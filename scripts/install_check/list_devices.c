/* A consumer of the installed library: lists the devices that SKF_EnumDev
 * reports, one number a line, and fails when there are none. */
#include <skf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  ULONG len = 0;
  ULONG rv = SKF_EnumDev(TRUE, NULL, &len);
  if (rv != SAR_OK) {
    fprintf(stderr, "SKF_EnumDev: 0x%08lX\n", (unsigned long)rv);
    return 1;
  }
  char *names = calloc(len + 1, 1);
  if (names == NULL) return 1;
  rv = SKF_EnumDev(TRUE, names, &len);
  if (rv != SAR_OK) {
    fprintf(stderr, "SKF_EnumDev: 0x%08lX\n", (unsigned long)rv);
    free(names);
    return 1;
  }
  int count = 0;
  for (const char *p = names; *p != '\0'; p += strlen(p) + 1, ++count) printf("%s\n", p);
  free(names);
  if (count == 0) fprintf(stderr, "no devices\n");
  return count > 0 ? 0 : 1;
}
