// File, container, certificate and public-key commands.
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

#include "commands.h"

namespace skftool {
namespace {

using nlohmann::json;

// ---- public keys --------------------------------------------------------

template <typename Blob>
Blob BlobFrom(const Bytes &bytes) {
  // Copying avoids reading the struct through a pointer into a byte buffer that may not be aligned
  // for it. The copy takes sizeof blob bytes whatever the vector holds, so the size has to be
  // known beforehand; PrintPublicKey compares it first.
  Blob blob{};
  std::memcpy(&blob, bytes.data(), sizeof blob);
  return blob;
}

// The significant bytes of a right-aligned big-endian field.
template <size_t N>
std::string FieldHex(const BYTE (&field)[N], size_t significant) {
  // Takes the last bytes of the field. In a 256-byte field a 1024-bit modulus has 128 significant
  // bytes, so the text starts at byte 128 and the leading zeros are left out. The minimum keeps a
  // key length larger than the field from moving the start in front of the array.
  significant = std::min(significant, N);
  return ToHex(field + N - significant, significant);
}

}  // namespace

// Builds one JSON object for both key types and prints from it, so the text and the JSON report
// cannot disagree. Returns 0 as the exit code, which lets command functions end with a call to it;
// problems are thrown.
int PrintPublicKey(Context &ctx, const Bytes &blob, bool pem_only) {
  json out;
  // The blob has no type tag, so its length decides between the two structs. This check is also
  // what makes the copy in BlobFrom valid, and a length that fits neither stops here.
  if (blob.size() == sizeof(RSAPUBLICKEYBLOB)) {
    auto rsa = BlobFrom<RSAPUBLICKEYBLOB>(blob);
    out = {{"type", "RSA"},
           {"bits", Unpacked(rsa.BitLen)},
           {"modulus", FieldHex(rsa.Modulus, rsa.BitLen / 8)},
           {"exponent", FieldHex(rsa.PublicExponent, sizeof rsa.PublicExponent)},
           {"pem", RsaPublicKeyPem(rsa)}};
  } else if (blob.size() == sizeof(ECCPUBLICKEYBLOB)) {
    auto ecc = BlobFrom<ECCPUBLICKEYBLOB>(blob);
    out = {{"type", "SM2"},
           {"bits", Unpacked(ecc.BitLen)},
           {"x", FieldHex(ecc.XCoordinate, ecc.BitLen / 8)},
           {"y", FieldHex(ecc.YCoordinate, ecc.BitLen / 8)},
           {"pem", EccPublicKeyPem(ecc)}};
  } else {
    throw ToolError(fmt::format("SKF_ExportPublicKey gave a blob of {} bytes, neither RSA nor ECC", blob.size()));
  }
  out["blob"] = ToHex(blob);
  const std::string pem = out["pem"].get<std::string>();
  // With JSON output --pem has no effect, as the report has the PEM text among its fields.
  if (pem_only && !ctx.json) {
    // An empty text means that no PEM could be made. With --pem there would be nothing to print,
    // so it is an error; the full report further down leaves the PEM out and still shows the other
    // fields.
    if (pem.empty()) throw ToolError("the public key cannot be written as PEM");
    fmt::print("{}", pem);
    return 0;
  }
  Report(ctx, out, [&] {
    fmt::print("Type: {} ({} bits)\n", out["type"].get<std::string>(), out["bits"].get<ULONG>());
    // Goes through the fields of both key types in a fixed order and prints those that exist:
    // modulus and exponent for RSA, x and y for SM2.
    for (const char *field : {"modulus", "exponent", "x", "y"}) {
      if (out.contains(field)) fmt::print("{}: {}\n", field, out[field].get<std::string>());
    }
    fmt::print("Blob: {}\n", out["blob"].get<std::string>());
    if (!pem.empty()) fmt::print("{}", pem);
  });
  return 0;
}

std::optional<Bytes> StoredCertificate(const Context &ctx, const Container &ct, bool sign) {
  // A failed export becomes nullopt instead of an exception, so callers can go on without a
  // certificate. RefuseToReplace uses the result to word its message and PairJson to fill one
  // field, and for neither is a missing certificate a reason to stop.
  try {
    return FetchSized("SKF_ExportCertificate", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(ctx.lib, SKF_ExportCertificate, ct.handle(), sign ? TRUE : FALSE, out, len);
    });
  } catch (const ToolError &) {
    return std::nullopt;
  }
}

namespace {

// The device and application of a command, and an optional user login in
// the same run (--pin or --pin-stdin), for rights that need it.
struct AppScope {
  // The login is kept apart from the target because it is optional: it matters for files whose
  // rights ask for the user, and a file open to anyone can be read without it.
  AppTarget target;
  LoginOption login;

  void AddTo(CLI::App *command) {
    target.AddTo(command);
    login.AddTo(command);
  }
};

int WithAppScope(Context &ctx, AppScope &scope, const AppWork &work) {
  // The application is opened first and the login runs inside it, since the PIN belongs to an
  // application. work then gets the same application handle that was logged in, and its return
  // value becomes the exit code.
  return WithApplication(ctx, scope.target,
                         [&](Context &c, const Application &app) { return WithLogin(c, app, scope.login, work); });
}

// ---- file -------------------------------------------------------------

FILEATTRIBUTE FileInfo(const Application &app, const std::string &name) {
  FILEATTRIBUTE info{};
  // The cast is there because the SKF function takes its name argument as a non-const pointer. The
  // same holds for the other calls with a file or container name below.
  SKF_CHECK(app.lib(), SKF_GetFileInfo, app.handle(), const_cast<char *>(name.c_str()), &info);
  return info;
}

json FileJson(const FILEATTRIBUTE &info) {
  // PrintApplication reads these keys back by name when it prints the show report, so renaming one
  // means changing it there too.
  return {{"name", FieldText(info.FileName)},
          {"size", Unpacked(info.FileSize)},
          {"read", RightsName(info.ReadRights)},
          {"write", RightsName(info.WriteRights)}};
}

void PrintFileLine(const FILEATTRIBUTE &info) {
  // The column widths match the file lines of PrintApplication, so file list and show look alike:
  // 32 characters for the name, 6 for the size, 6 for the read rights. A longer name pushes the
  // columns but is not cut.
  fmt::print("{:<32} {:>6} bytes  read: {:<6} write: {}\n", FieldText(info.FileName), Unpacked(info.FileSize),
             RightsName(info.ReadRights), RightsName(info.WriteRights));
}

// One object serves all the file subcommands, of which one runs per call. A field can therefore
// mean different things by command: path is the output of read and the input of write.
struct FileOptions {
  AppScope scope;
  std::string name;
  // For create the size of the new file, which is required and at least 1. For read the number of
  // bytes wanted, where the default 0 means up to the end.
  ULONG size = 0;
  ULONG offset = 0;
  std::string read_rights = "anyone";
  std::string write_rights = "user";
  std::string path;
  bool hex = false;
};

int FileList(Context &ctx, const Application &app) {
  std::vector<FILEATTRIBUTE> files;
  // The details of all files are gathered before anything is printed, so an error halfway gives a
  // message and no partial list.
  for (const std::string &name : ListFiles(app)) files.push_back(FileInfo(app, name));
  json out = json::array();
  for (const FILEATTRIBUTE &f : files) out.push_back(FileJson(f));
  Report(ctx, out, [&] {
    // The notice goes through Status and not into the listing itself, so a script that reads the
    // list finds no line that looks like a file.
    if (files.empty()) Status("no files");
    for (const FILEATTRIBUTE &f : files) PrintFileLine(f);
  });
  return 0;
}

int FileRead(Context &ctx, const Application &app, const FileOptions &o) {
  // The file's size is needed both to check the offset and to work out how much to read when no
  // --size was given.
  FILEATTRIBUTE info = FileInfo(app, o.name);
  // Has to come before the subtraction below: the sizes are unsigned, so an offset past the end
  // would wrap to a huge length. An offset equal to the size is let through and leaves 0 bytes.
  if (o.offset > info.FileSize) throw ToolError(fmt::format("offset {} is past the end of the file", o.offset));
  // Example: a file of 100 bytes read with --offset 30 and no --size gives 100 - 30 = 70 bytes. A
  // given size is taken as it is, even if it reaches past the end.
  ULONG size = o.size ? o.size : info.FileSize - o.offset;
  Bytes data = ReadWholeFile(app, o.name, o.offset, size);
  // Example: 50 bytes asked at offset 80 of a 100-byte file can bring back 20. That is not an
  // error, as the bytes that exist are still delivered, but the user is told, because the output
  // alone does not show it.
  if (data.size() < size) {
    Status(fmt::format("the file \"{}\" ends at byte {}: the read returned {} of the {} bytes asked", o.name,
                       Unpacked(info.FileSize), data.size(), size));
  }
  // JSON cannot hold raw bytes, so the data goes into the report as hex.
  if (ctx.json) {
    Report(ctx, {{"name", o.name}, {"offset", o.offset}, {"data", ToHex(data)}}, [] {});
  } else if (o.hex) {
    fmt::print("{}\n", ToHex(data));
  } else {
    WriteOutput(o.path, data);
  }
  if (!o.path.empty() && o.path != "-") Status(fmt::format("{} bytes written to {}", data.size(), o.path));
  return 0;
}

int FileWrite(const Application &app, const FileOptions &o) {
  Bytes data = ReadInput(o.path);
  // An empty input is more likely a wrong file name or an empty pipe than a wish to write nothing,
  // and it is refused before the token is called.
  if (data.empty()) throw ToolError("nothing to write");
  // The write starts at the given offset and covers as many bytes as the input has. Neither is
  // compared with the file's size here; the token's answer decides, and SKF_CHECK raises it.
  SKF_CHECK(app.lib(), SKF_WriteFile, app.handle(), const_cast<char *>(o.name.c_str()), o.offset, data.data(),
            static_cast<ULONG>(data.size()));
  Status(fmt::format("{} bytes written to \"{}\" at offset {}", data.size(), o.name, o.offset));
  return 0;
}

void AddFileCommands(CLI::App &root, Dispatch &dispatch) {
  CLI::App *file = root.add_subcommand("file", "Create, list, read, write and delete files of an application");
  file->require_subcommand(1);
  // Kept alive by the functions that capture it. CLI11 fills the fields during parsing, long after
  // this function has returned.
  auto o = std::make_shared<FileOptions>();
  // Captures the pointer by value, so it can be used for each subcommand that takes a file name.
  // list is the one that does without.
  auto name_arg = [o](CLI::App *c) { c->add_option("NAME", o->name, "file name")->required(); };

  CLI::App *create = dispatch.Add(file, "create", "Create a file", [o](Context &ctx) {
    // Outer and inner function both capture the shared pointer by value, so the options are read
    // when the command runs and hold the parsed values, not the defaults of this moment.
    return WithAppScope(ctx, o->scope, [o](Context &, const Application &app) {
      SKF_CHECK(app.lib(), SKF_CreateFile, app.handle(), const_cast<char *>(o->name.c_str()), o->size,
                ParseRights(o->read_rights), ParseRights(o->write_rights));
      Status(fmt::format("file \"{}\" of {} bytes created", o->name, o->size));
      return 0;
    });
  });
  o->scope.AddTo(create);
  // Comes after scope.AddTo because CLI11 fills positional arguments in the order in which they
  // were added: the target's own arguments first, the file name last. The same order is kept for
  // the other subcommands.
  name_arg(create);
  create->add_option("--size", o->size, "size in bytes (1..65535)")->required()->check(CLI::Range(1, 0xFFFF));
  // Both rights take the same three names, so one loop registers both flags. The second element is
  // a pointer to the field, as the option needs the field itself and not a copy of its default.
  for (auto [flag, var, who] : {std::tuple{"--read-rights", &o->read_rights, "read"},
                                std::tuple{"--write-rights", &o->write_rights, "write"}}) {
    create->add_option(flag, *var, fmt::format("who may {}: admin, user, anyone", who))
        ->capture_default_str()
        ->check(CLI::IsMember({"admin", "user", "anyone"}));
  }

  // FileList already has the signature that WithAppScope expects and needs nothing from the
  // options, so it is passed directly, without a function around it.
  CLI::App *list = dispatch.Add(file, "list", "List the files with their sizes and rights",
                                [o](Context &ctx) { return WithAppScope(ctx, o->scope, FileList); });
  o->scope.AddTo(list);

  CLI::App *info = dispatch.Add(file, "info", "Show a file's size and rights", [o](Context &ctx) {
    return WithAppScope(ctx, o->scope, [o](Context &c, const Application &app) {
      FILEATTRIBUTE attr = FileInfo(app, o->name);
      Report(c, FileJson(attr), [&] { PrintFileLine(attr); });
      return 0;
    });
  });
  o->scope.AddTo(info);
  name_arg(info);

  CLI::App *read = dispatch.Add(file, "read", "Read a file to standard output or --out FILE", [o](Context &ctx) {
    return WithAppScope(ctx, o->scope, [o](Context &c, const Application &app) { return FileRead(c, app, *o); });
  });
  o->scope.AddTo(read);
  name_arg(read);
  read->add_option("--offset", o->offset, "where to start");
  read->add_option("--size", o->size, "how many bytes (default: to the end)");
  read->add_option("--out", o->path, "write to this file instead of standard output");
  read->add_flag("--hex", o->hex, "print the data as hex");

  CLI::App *write = dispatch.Add(file, "write", "Write a file from --in FILE or standard input", [o](Context &ctx) {
    return WithAppScope(ctx, o->scope, [o](Context &, const Application &app) { return FileWrite(app, *o); });
  });
  o->scope.AddTo(write);
  name_arg(write);
  write->add_option("--offset", o->offset, "where to start");
  write->add_option("--in", o->path, "read the data from this file (default: standard input)");

  CLI::App *del = dispatch.Add(file, "delete", "Delete a file", [o](Context &ctx) {
    return WithAppScope(ctx, o->scope, [o](Context &, const Application &app) {
      SKF_CHECK(app.lib(), SKF_DeleteFile, app.handle(), const_cast<char *>(o->name.c_str()));
      Status(fmt::format("file \"{}\" deleted", o->name));
      return 0;
    });
  });
  o->scope.AddTo(del);
  name_arg(del);
}

// ---- container --------------------------------------------------------

std::string ContainerTypeName(ULONG type) {
  // An unknown code is shown as a number instead of raising an error, so that container type and
  // show still work with a token that reports other kinds. Code 0 is also tested on its own in the
  // pubkey command.
  switch (type) {
    case 0:
      return "empty";
    case 1:
      return "RSA";
    case 2:
      return "SM2";
    default:
      return fmt::format("type {}", type);
  }
}

// Shared by the container, cert and pubkey commands. path is the input of cert import and the
// output of cert export; der belongs to export, raw to import and pem to pubkey.
struct ContainerOptions {
  ContainerTarget target;
  std::string path;
  bool der = false;
  bool raw = false;
  bool pem = false;
};

// A size-query export of a container; a failure is explained by the hint
// that why() gives for its code, if any.
Bytes ExportFromContainer(const char *function, const SizedCall &call, const std::function<std::string(ULONG)> &why) {
  try {
    return FetchSized(function, call);
  } catch (const SkfError &e) {
    // why() gets the error code and returns a text, or an empty string when it has nothing to add.
    // In that case the plain throw passes on the original exception unchanged; otherwise a version
    // with the hint takes its place.
    std::string hint = why(e.code());
    if (hint.empty()) throw;
    throw e.WithHint(hint);
  }
}

// The short form goes into messages about certificates and into the "usage" field of the JSON
// export, where scripts may compare it, so the two words should stay as they are.
const char *UsageName(const ContainerTarget &t) { return t.encryption() ? "enc" : "sign"; }

// Refuses a certificate whose public key is not the container's key pair
// (an SM2 certificate for an RSA pair, or another key of the same kind).
// A container without that pair takes any certificate.
void CheckCertificateKey(const Context &ctx, const Container &ct, const ContainerTarget &t, const Bytes &der) {
  Bytes held;
  try {
    // The certificate is compared with the public key the token exports for the same use, as
    // sign_flag() selects it. A certificate for the signature pair is thus refused when it is
    // imported as the encryption certificate, unless both pairs hold the same key.
    held = FetchSized("SKF_ExportPublicKey", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(ctx.lib, SKF_ExportPublicKey, ct.handle(), t.sign_flag(), out, len);
    });
  } catch (const SkfError &) {
    // Lets the certificate arrive before its key pair. The notice tells the user that no
    // comparison took place.
    Status(fmt::format("the container \"{}\" holds no {} key pair: the certificate is stored without a pair to match",
                       ct.name(), t.pair()));
    return;
  }
  CertificateFacts facts = DescribeCertificate(der);
  // has_blob is tested first, since without it facts holds no key in blob form that could be
  // compared. Such a certificate ends up in the error below.
  if (facts.has_blob && SameKey(facts.key, held)) return;
  // Picks the more useful of two explanations. The first three letters are enough to compare the
  // kinds, "RSA" or "SM2". With an SM2 certificate and another SM2 pair the text says it is
  // another key; with an SM2 certificate and an RSA pair it names both kinds.
  const std::string why = facts.has_blob && BlobKind(held).substr(0, 3) == facts.key_kind.substr(0, 3)
                              ? fmt::format("its {} public key is another key than the container's", facts.key_kind)
                              : fmt::format("it holds an {} public key, the container's {} key pair is {}",
                                            facts.key_kind, t.pair(), BlobKind(held));
  throw ToolError(fmt::format("the certificate \"{}\" is not for the {} key pair of container \"{}\": {}; --raw "
                              "stores it all the same",
                              facts.subject, t.pair(), ct.name(), why));
}

void AddContainerCommands(CLI::App &root, Dispatch &dispatch) {
  CLI::App *container = root.add_subcommand("container", "Create, list, inspect and delete containers");
  container->require_subcommand(1);
  // One options object for all the commands of this function, captured by each of them and filled
  // by whichever is parsed.
  auto o = std::make_shared<ContainerOptions>();

  CLI::App *create =
      dispatch.Add(container, "create", "Create a container (the user must be logged in)", [o](Context &ctx) {
        // The container does not exist yet, so its name is taken from the target and the
        // application is opened instead of the container. container delete works the same way,
        // because a container is deleted by name through its application.
        const std::string name = o->target.container();
        return WithTargetApplication(ctx, o->target, [&](Context &, const Application &app) {
          HCONTAINER h = nullptr;
          SKF_CHECK(app.lib(), SKF_CreateContainer, app.handle(), const_cast<char *>(name.c_str()), &h);
          // Takes over the handle that the token returned for the new container. The object is not
          // used further; it is there for its lifetime, which ends with this function.
          Container created(app, h);
          Status(fmt::format("container \"{}\" created", name));
          return 0;
        });
      });
  o->target.AddTo(create, true, false);

  CLI::App *list = dispatch.Add(container, "list", "List the containers of an application", [o](Context &ctx) {
    return WithTargetApplication(ctx, o->target, [](Context &c, const Application &app) {
      std::vector<std::string> names = ListContainers(app);
      // The names are handed to Report as they are and become the JSON array; the function after
      // them prints the text form, one name a line, which suits scripts.
      Report(c, names, [&] {
        if (names.empty()) Status("no containers");
        for (const std::string &n : names) fmt::print("{}\n", n);
      });
      return 0;
    });
  });
  o->target.AddTo(list, true, false);

  CLI::App *type = dispatch.Add(container, "type", "Show a container's key type", [o](Context &ctx) {
    return WithContainer(ctx, o->target, [](Context &c, const Application &, const Container &ct) {
      ULONG t = 0;
      SKF_CHECK(c.lib, SKF_GetContainerType, ct.handle(), &t);
      // Gives the number next to the name, so a type this program has no name for can still be
      // told apart.
      Report(c, {{"name", ct.name()}, {"type", ContainerTypeName(t)}, {"code", t}},
             [&] { fmt::print("{}\n", ContainerTypeName(t)); });
      return 0;
    });
  });
  o->target.AddTo(type, true, false);

  CLI::App *del =
      dispatch.Add(container, "delete", "Delete a container with its keys and certificates", [o](Context &ctx) {
        const std::string name = o->target.container();
        return WithTargetApplication(ctx, o->target, [&](Context &, const Application &app) {
          SKF_CHECK(app.lib(), SKF_DeleteContainer, app.handle(), const_cast<char *>(name.c_str()));
          Status(fmt::format("container \"{}\" deleted", name));
          return 0;
        });
      });
  o->target.AddTo(del, true, false);

  // ---- cert, pubkey ----
  CLI::App *cert = root.add_subcommand("cert", "Import and export the certificates of a container");
  cert->require_subcommand(1);

  CLI::App *import = dispatch.Add(
      cert, "import",
      "Import one X.509 certificate (PEM or DER) from --in FILE or stdin; its public key must be the container's pair",
      [o](Context &ctx) {
        // Input is read and converted before the container is opened, so an empty or unreadable
        // certificate fails without a session on the token.
        Bytes input = ReadInput(o->path);
        if (input.empty()) throw ToolError("nothing to import");
        // --raw turns off two things: the conversion to DER here, which would fail on bytes that
        // are no certificate, and the comparison with the key pair below. What was read is then
        // stored byte for byte.
        Bytes der = o->raw ? input : CertificateDer(input);
        return WithContainer(ctx, o->target, [&](Context &c, const Application &, const Container &ct) {
          // Has to come before the import, as the token is handed the certificate in the next call
          // and a mismatch found later would leave it stored.
          if (!o->raw) CheckCertificateKey(c, ct, o->target, der);
          SKF_CHECK(c.lib, SKF_ImportCertificate, ct.handle(), o->target.sign_flag(), der.data(),
                    static_cast<ULONG>(der.size()));
          Status(fmt::format("{} certificate of {} bytes imported into \"{}\"", UsageName(o->target), der.size(),
                             ct.name()));
          return 0;
        });
      });
  o->target.AddTo(import);
  import->add_option("--in", o->path, "certificate file, PEM or DER (default: standard input)");
  import->add_flag("--raw", o->raw,
                   "import the bytes as they are, without checking that they are a certificate for the pair");

  CLI::App *exp = dispatch.Add(cert, "export", "Export a certificate as PEM (or --der)", [o](Context &ctx) {
    return WithContainer(ctx, o->target, [&](Context &c, const Application &, const Container &ct) {
      Bytes der = ExportFromContainer(
          "SKF_ExportCertificate",
          [&](BYTE *out, ULONG *len) {
            return SKF_CALL(c.lib, SKF_ExportCertificate, ct.handle(), o->target.sign_flag(), out, len);
          },
          [&](ULONG code) {
            // A hint is given for the code that means no certificate. Other failures return an
            // empty string, which makes ExportFromContainer rethrow the error as it was.
            return code == SAR_CERTNOTFOUNTERR
                       ? fmt::format("the container \"{}\" holds no {} certificate", ct.name(), UsageName(o->target))
                       : std::string();
          });
      std::string pem = CertificatePem(der);
      if (c.json) {
        Report(c, {{"container", ct.name()}, {"usage", UsageName(o->target)}, {"der", ToHex(der)}, {"pem", pem}},
               [] {});
      } else {
        // --der chooses the bytes as the token gave them, otherwise the PEM text is written. JSON
        // output has been handled above and contains both forms, so the flag makes no difference
        // there.
        WriteOutput(o->path, o->der ? der : Bytes(pem.begin(), pem.end()));
      }
      return 0;
    });
  });
  o->target.AddTo(exp);
  exp->add_option("--out", o->path, "write to this file instead of standard output");
  exp->add_flag("--der", o->der, "DER instead of PEM");

  CLI::App *pubkey = dispatch.Add(
      &root, "pubkey", "Export a container's public key (hex and PEM, or --pem alone)", [o](Context &ctx) {
        return WithContainer(ctx, o->target, [&](Context &c, const Application &, const Container &ct) {
          Bytes blob = ExportFromContainer(
              "SKF_ExportPublicKey",
              [&](BYTE *out, ULONG *len) {
                return SKF_CALL(c.lib, SKF_ExportPublicKey, ct.handle(), o->target.sign_flag(), out, len);
              },
              [&](ULONG) {
                // The export's own code is ignored, and the container is asked for its type
                // instead. The hint is given when that call succeeds and the type is 0, for a
                // container without keys. If it has the other pair, or the query fails too, the
                // empty string lets the original error through.
                ULONG t = 0;
                if (SKF_CALL(c.lib, SKF_GetContainerType, ct.handle(), &t) != SAR_OK || t != 0) return std::string();
                return fmt::format("the container \"{}\" is empty: it holds no key pair", ct.name());
              });
          // Shares the printing with key gen and key import, so a public key looks the same right
          // after it was made and when it is exported later.
          return PrintPublicKey(c, blob, o->pem);
        });
      });
  o->target.AddTo(pubkey);
  pubkey->add_flag("--pem", o->pem, "print only the SubjectPublicKeyInfo PEM (for openssl pkey -pubin)");
}

// ---- show ---------------------------------------------------------------

json PinJson(const Application &app, ULONG type) {
  ULONG max = 0, left = 0;
  BOOL is_default = FALSE;
  // A failure is kept as a text in the result instead of being thrown, so show can still report
  // the rest of the application. PinText looks for this "error" key before it reads the others.
  ULONG rv = SKF_CALL(app.lib(), SKF_GetPINInfo, app.handle(), type, &max, &left, &is_default);
  if (rv != SAR_OK) return {{"error", SarText(rv)}};
  // locked is derived from the count: 0 tries left means locked. A PIN with 10 tries and 7 left
  // gives tries_left 7, max_tries 10 and locked false.
  return {{"tries_left", left}, {"max_tries", max}, {"locked", left == 0}, {"default_pin", is_default != 0}};
}

// One key pair of a container and the certificate stored for it.
json PairJson(const Context &ctx, const Container &ct, bool sign) {
  // Both fields start as null and are filled as far as the container has something. "bits" is
  // added together with the key, so it may be read after the key has been found not to be null, as
  // PrintPair does.
  json pair = {{"key", nullptr}, {"certificate", nullptr}};
  // Declared outside the try block because it is needed again below: left empty, it makes
  // matches_pair false for a certificate without a pair.
  Bytes blob;
  try {
    blob = FetchSized("SKF_ExportPublicKey", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(ctx.lib, SKF_ExportPublicKey, ct.handle(), sign ? TRUE : FALSE, out, len);
    });
    pair["key"] = BlobKind(blob);
    pair["bits"] = blob.size() == sizeof(RSAPUBLICKEYBLOB) ? Unpacked(BlobFrom<RSAPUBLICKEYBLOB>(blob).BitLen)
                                                             : Unpacked(BlobFrom<ECCPUBLICKEYBLOB>(blob).BitLen);
  } catch (const SkfError &) {
    // no key pair of this use
  }
  // Asked for even without a key pair, since cert import can store a certificate before its pair
  // exists.
  std::optional<Bytes> der = StoredCertificate(ctx, ct, sign);
  if (!der) return pair;
  try {
    CertificateFacts facts = DescribeCertificate(*der);
    // matches_pair needs three things: a pair in the container, a certificate key in blob form,
    // and the two being equal. The order matters, as SameKey should not be called with an empty
    // blob.
    pair["certificate"] = {{"subject", facts.subject},
                           {"not_before", facts.not_before},
                           {"not_after", facts.not_after},
                           {"key", facts.key_kind},
                           {"matches_pair", !blob.empty() && facts.has_blob && SameKey(facts.key, blob)}};
  } catch (const ToolError &) {
    // Bytes that do not parse as a certificate, such as those stored with --raw, are reported by
    // their size. The null subject is the mark by which PrintPair recognizes this case, and the
    // validity fields are missing then.
    pair["certificate"] = {{"subject", nullptr}, {"bytes", der->size()}, {"matches_pair", false}};
  }
  return pair;
}

json ApplicationJson(const Context &ctx, const Application &app) {
  json containers = json::array();
  for (const std::string &name : ListContainers(app)) {
    // Lives for one turn of the loop, so a container is let go before the next one is opened.
    Container ct(app, name);
    ULONG type = 0;
    SKF_CALL(ctx.lib, SKF_GetContainerType, ct.handle(), &type);
    containers.push_back({{"name", name},
                          {"type", ContainerTypeName(type)},
                          {"sign", PairJson(ctx, ct, true)},
                          {"enc", PairJson(ctx, ct, false)}});
  }
  json files = json::array();
  // Uses the same FileJson as file list, so both reports have the same fields for a file.
  for (const std::string &name : ListFiles(app)) files.push_back(FileJson(FileInfo(app, name)));
  // The print functions below depend on these key names. A JSON lookup with a name that is not
  // there is not caught by the compiler, so a change here has to be carried over to
  // PrintApplication.
  return {{"name", app.name()},
          {"admin_pin", PinJson(app, ADMIN_TYPE)},
          {"user_pin", PinJson(app, USER_TYPE)},
          {"containers", containers},
          {"files", files}};
}

std::string PinText(const json &pin) {
  // Must come first: an object with an error has none of the other keys.
  if (pin.contains("error")) return pin["error"].get<std::string>();
  // Example: 7 tries left of 10 with the PIN never changed gives "7 of 10 tries left, still the
  // default PIN". The note on the default PIN is added to the locked form as well.
  std::string text = pin["locked"].get<bool>()
                         ? fmt::format("locked (0 of {} tries left)", pin["max_tries"].get<ULONG>())
                         : fmt::format("{} of {} tries left", pin["tries_left"].get<ULONG>(), pin["max_tries"].get<ULONG>());
  return pin["default_pin"].get<bool>() ? text + ", still the default PIN" : text;
}

void PrintPair(const char *use, const json &pair) {
  // Shows the first three letters of the kind and puts the size in bits after it, giving for
  // example "RSA (2048 bits)". bits is read in the branch where a key exists, because the field is
  // missing otherwise.
  fmt::print("      {} key pair: {}\n", use,
             pair["key"].is_null() ? "none"
                                   : fmt::format("{} ({} bits)", pair["key"].get<std::string>().substr(0, 3),
                                                 pair["bits"].get<ULONG>()));
  const json &cert = pair["certificate"];
  if (cert.is_null()) return;
  // Has to be tested before the lines below, which read the validity and key fields that a
  // certificate that could not be parsed does not have.
  if (cert["subject"].is_null()) {
    fmt::print("        certificate: {} bytes, not an X.509 certificate\n", cert["bytes"].get<size_t>());
    return;
  }
  fmt::print("        certificate: {}\n", cert["subject"].get<std::string>());
  fmt::print("          valid {} to {}\n", cert["not_before"].get<std::string>(), cert["not_after"].get<std::string>());
  fmt::print("          key {}, {}\n", cert["key"].get<std::string>(),
             cert["matches_pair"].get<bool>() ? "the pair's" : "NOT the pair's");
}

void PrintApplication(const json &app) {
  fmt::print("application \"{}\"\n", app["name"].get<std::string>());
  fmt::print("  administrator PIN: {}\n", PinText(app["admin_pin"]));
  fmt::print("  user PIN:          {}\n", PinText(app["user_pin"]));
  fmt::print("  containers: {}\n", app["containers"].size());
  // Works from the JSON object alone and makes no calls to the token, so it can run after the
  // containers and the application have been closed.
  for (const json &c : app["containers"]) {
    fmt::print("    \"{}\" ({})\n", c["name"].get<std::string>(), c["type"].get<std::string>());
    PrintPair("signature", c["sign"]);
    PrintPair("encryption", c["enc"]);
  }
  fmt::print("  files: {}\n", app["files"].size());
  for (const json &f : app["files"]) {
    fmt::print("    {:<32} {:>6} bytes  read: {:<6} write: {}\n", f["name"].get<std::string>(), f["size"].get<ULONG>(),
               f["read"].get<std::string>(), f["write"].get<std::string>());
  }
}

struct ShowOptions {
  std::string device;
  std::string app;
};

int Show(Context &ctx, const ShowOptions &o) {
  Device device(ctx, o.device);
  DEVINFO info{};
  SKF_CHECK(ctx.lib, SKF_GetDevInfo, device.handle(), &info);
  // With --app the list is not asked for and the one name is opened directly, so a name that does
  // not exist gives an error and not an empty report.
  std::vector<std::string> names = o.app.empty() ? ListApplications(device) : std::vector<std::string>{o.app};
  json apps = json::array();
  for (const std::string &name : names) {
    // Opened for one turn of the loop. All applications are read before the first line is printed,
    // so an error while reading leaves no half-printed report.
    Application app(device, name);
    apps.push_back(ApplicationJson(ctx, app));
  }
  // An empty token yields an empty "applications" array, not a missing field, so readers of the
  // JSON can loop over it without a test.
  json out = {{"device", o.device},
              {"label", FieldText(info.Label)},
              {"serial", FieldText(info.SerialNumber)},
              {"manufacturer", FieldText(info.Manufacturer)},
              {"free_space", Unpacked(info.FreeSpace)},
              {"applications", apps}};
  Report(ctx, out, [&] {
    // The device line is taken from info directly, the applications from the JSON gathered above.
    // Both forms of output thus come from one reading of the token.
    fmt::print("device {}: label \"{}\", serial {}, {}, {} bytes free\n", o.device, FieldText(info.Label),
               FieldText(info.SerialNumber), FieldText(info.Manufacturer), Unpacked(info.FreeSpace));
    if (apps.empty()) fmt::print("no applications\n");
    for (const json &a : apps) PrintApplication(a);
  });
  return 0;
}

void AddShowCommand(CLI::App &root, Dispatch &dispatch) {
  // Shared with the command's function for the same reason as in AddFileCommands: the fields are
  // filled during parsing, after this function has ended.
  auto o = std::make_shared<ShowOptions>();
  CLI::App *show = dispatch.Add(&root, "show",
                                "Show what a token holds: its applications with their PIN states, containers with "
                                "their key pairs and certificates (whether each matches its pair), and files",
                                [o](Context &ctx) { return Show(ctx, *o); });
  AddDeviceArgument(show, o->device);
  show->add_option("--app", o->app, "only this application");
}

}  // namespace

void AddStoreCommands(CLI::App &app, Dispatch &dispatch) {
  AddFileCommands(app, dispatch);
  AddContainerCommands(app, dispatch);
  AddShowCommand(app, dispatch);
}

}  // namespace skftool
