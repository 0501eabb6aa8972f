// The echo switch of the console, as tcgetattr/tcsetattr give it, for the
// PIN prompt (built on Windows only).
#pragma once

#define ECHO 0x8
#define TCSANOW 0
#define TCSAFLUSH 2

typedef unsigned int tcflag_t;
struct termios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
};

#ifdef __cplusplus
extern "C" {
#endif
int tcgetattr(int fd, struct termios *t);
int tcsetattr(int fd, int when, const struct termios *t);
#ifdef __cplusplus
}
#endif
