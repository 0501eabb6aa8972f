/* An application that knows nothing of SKF: it opens a key by its URI with
 * OSSL_STORE and signs a file with EVP_DigestSign (SM3 with the default
 * signer ID for SM2 keys, SHA-256 for RSA keys), writing the signature.
 *   store_sign URI IN OUT [--twice] [--between CMD] [--threads N] [--fork]
 * --twice signs again with a key loaded afresh (a refused PIN must not be
 * sent again), --between runs CMD between two signatures with the same key
 * (unplugging and plugging the token), --threads signs on N threads at once
 * and --fork signs in a child process. Exit status 0 when every signature
 * was made. */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/store.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *g_uri;
static unsigned char g_message[4096];
static size_t g_message_len;

static EVP_PKEY *LoadKey(const char *uri) {
  OSSL_STORE_CTX *store = OSSL_STORE_open(uri, NULL, NULL, NULL, NULL);
  EVP_PKEY *key = NULL;
  if (store == NULL) return NULL;
  OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
  while (key == NULL && !OSSL_STORE_eof(store)) {
    OSSL_STORE_INFO *info = OSSL_STORE_load(store);
    if (info == NULL) break;
    if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
    OSSL_STORE_INFO_free(info);
  }
  OSSL_STORE_close(store);
  return key;
}

/* The signature of the message, or 0 with OpenSSL's errors printed. */
static size_t Sign(EVP_PKEY *key, unsigned char *sig, size_t sig_size) {
  static const char id[] = "1234567812345678";
  int sm2 = EVP_PKEY_is_a(key, "SM2");
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = NULL;
  size_t len = sig_size;
  int ok = md != NULL && EVP_DigestSignInit_ex(md, &pctx, sm2 ? "SM3" : "SHA256", NULL, NULL, key, NULL) == 1 &&
           (!sm2 || EVP_PKEY_CTX_set1_id(pctx, id, strlen(id)) == 1) &&
           EVP_DigestSign(md, sig, &len, g_message, g_message_len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  return len;
}

static int SignOnce(EVP_PKEY *key) {
  unsigned char sig[512];
  return Sign(key, sig, sizeof sig) > 0;
}

static void *SignOnThread(void *key) {
  int ok = 1;
  for (int i = 0; i < 8 && ok; i++) ok = SignOnce(key);
  return ok ? key : NULL;
}

static int SignOnThreads(EVP_PKEY *key, int n) {
  pthread_t threads[16];
  int ok = 1;
  if (n > 16) n = 16;
  for (int i = 0; i < n; i++) pthread_create(&threads[i], NULL, SignOnThread, key);
  for (int i = 0; i < n; i++) {
    void *result = NULL;
    pthread_join(threads[i], &result);
    ok = ok && result != NULL;
  }
  return ok;
}

static int SignInChild(EVP_PKEY *key) {
  pid_t pid = fork();
  int status = 0;
  if (pid < 0) return 0;
  if (pid == 0) _exit(SignOnce(key) ? 0 : 1);
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s URI IN OUT [--twice] [--between CMD] [--threads N] [--fork]\n", argv[0]);
    return 2;
  }
  g_uri = argv[1];
  FILE *in = fopen(argv[2], "rb");
  if (in == NULL) return 2;
  g_message_len = fread(g_message, 1, sizeof g_message, in);
  fclose(in);

  EVP_PKEY *key = LoadKey(g_uri);
  if (key == NULL) {
    fprintf(stderr, "no private key at %s\n", g_uri);
    ERR_print_errors_fp(stderr);
    return 1;
  }
  unsigned char sig[512];
  size_t len = Sign(key, sig, sizeof sig);
  int ok = len > 0;
  if (ok) {
    FILE *out = fopen(argv[3], "wb");
    ok = out != NULL && fwrite(sig, 1, len, out) == len;
    if (out != NULL) fclose(out);
  }
  for (int i = 4; i < argc; i++) {
    if (strcmp(argv[i], "--twice") == 0) { /* even after a failure: a refused PIN is not sent again */
      EVP_PKEY *again = LoadKey(g_uri);
      ok = again != NULL && SignOnce(again) && ok;
      EVP_PKEY_free(again);
    } else if (!ok) {
      break;
    } else if (strcmp(argv[i], "--between") == 0 && i + 1 < argc) {
      ok = system(argv[++i]) == 0 && SignOnce(key);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      ok = SignOnThreads(key, atoi(argv[++i]));
    } else if (strcmp(argv[i], "--fork") == 0) {
      ok = SignInChild(key) && SignOnce(key);
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      ok = 0;
    }
  }
  EVP_PKEY_free(key);
  return ok ? 0 : 1;
}
