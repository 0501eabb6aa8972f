#include "asym/key_pair_files.h"

#include <skf.h>

#include "frame/call_frame.h"
#include "store/app_registry.h"
#include "store/files.h"
#include "store/progress.h"

namespace skf {
namespace {

// Apart from a right not held, the delete's status is dropped and the create alone decides the
// result.
uint32_t ReplaceKeyFile(uint32_t token_id, uint32_t kind, uint32_t id, uint32_t size, uint32_t read_right,
                        uint32_t right) {
  uint32_t status = TokenCall<&TokenApi::DeleteFile>(token_id, id);
  if (status == TK_RIGHT_NOT_HELD) return Translate(status);
  TokenFileCreationRecord record = FileCreationRecord(kind, id, size, read_right, right, right);
  return Translate(TokenCall<&TokenApi::CreateFile>(token_id, &record));
}

KeySlot PublicSlot(bool sign) { return sign ? KeySlot::kSignPublic : KeySlot::kEncPublic; }
KeySlot PrivateSlot(bool sign) { return sign ? KeySlot::kSignPrivate : KeySlot::kEncPrivate; }

void DeleteBoth(const KeyPairFiles &files) {
  TokenCall<&TokenApi::DeleteFile>(files.token_id, files.public_id);
  TokenCall<&TokenApi::DeleteFile>(files.token_id, files.private_id);
}

uint32_t RequireUserRight(uint32_t token_id, uint32_t user_right) {
  uint32_t state = 0;
  uint32_t rv = Translate(TokenCall<&TokenApi::GetCurRight>(token_id, &state));
  if (rv != SAR_OK) return rv;
  // Every bit of user_right must be held: with user_right 0x30, a state of 0x10 is refused and
  // 0x31 passes.
  return (state & user_right) == user_right ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
}

// Empties the pair's two slots of the record when it names anything there.
uint32_t UnnamePair(const ContainerFrame &ctx, bool sign, PlacedContainerRecord *placed) {
  DirectoryRecord &r = placed->record;
  // A pair that is already unnamed costs no write to the token.
  if (r.KeyId(PublicSlot(sign)) == 0 && r.KeyId(PrivateSlot(sign)) == 0) return SAR_OK;
  r.SetKeyId(PublicSlot(sign), 0);
  r.SetKeyId(PrivateSlot(sign), 0);
  return WriteContainerRecord(ctx.token_id(), ctx.app_id(), *placed);
}

}  // namespace

uint32_t ContainerDevHandle(HCONTAINER container, DEVHANDLE *out) {
  HAPPLICATION app = nullptr;
  uint32_t rv = ContainerEntryGetApplication(container, &app);
  return rv != SAR_OK ? rv : AppEntryGetDevHandle(app, out);
}

uint32_t EnvelopeAlgorithm(uint32_t sgd) {
  // Both modes of a cipher share one token code, so the mode is not carried on: 0x101 and 0x102
  // both give 0x50. An id in no row, such as 0x104, gives 0.
  static constexpr struct {
    uint32_t ecb, cbc, token;
  } kTable[] = {{0x101, 0x102, 0x50}, {0x201, 0x202, 0x60}, {0x401, 0x402, 0x70}, {0x801, 0x802, 0x23},
                {0x2001, 0x2002, 0x13}};
  for (const auto &row : kTable) {
    if (sgd == row.ecb || sgd == row.cbc) return row.token;
  }
  return 0;
}

uint32_t KeyPairFiles::ReplacePublic() const {
  return ReplaceKeyFile(token_id, public_kind, public_id, sizes.public_size, 0, user_right);  // anyone reads
}
uint32_t KeyPairFiles::ReplacePrivate() const {
  // Reading the private file takes the user right, where the public file passes 0.
  return ReplaceKeyFile(token_id, private_kind, private_id, sizes.private_size, user_right, user_right);
}

uint32_t WriteKeyPair(const ContainerFrame &ctx, const KeyPairPlan &plan,
                      const std::function<uint32_t(const KeyPairFiles &)> &fill) {
  KeyPairFiles files;
  files.token_id = ctx.token_id();
  files.sign = plan.sign;
  files.public_id = KeySlotFileId(ctx.app_id(), ctx.index(), PublicSlot(plan.sign));
  files.private_id = KeySlotFileId(ctx.app_id(), ctx.index(), PrivateSlot(plan.sign));
  files.public_kind = plan.public_kind;
  files.private_kind = plan.private_kind;
  files.sizes = plan.sizes;
  uint32_t admin_right, pin_refs;
  uint32_t rv = AppSlotInfo(AppSlotOf(ctx.app_id()), &files.user_right, &admin_right, &pin_refs);
  // Everything that can refuse the operation is asked before the token
  // changes: the index, the user right and the container's record.
  if (rv == SAR_OK && ctx.index() >= kContainerTableEntries) rv = SAR_FAIL;
  if (rv == SAR_OK) rv = RequireUserRight(ctx.token_id(), files.user_right);
  PlacedContainerRecord placed;
  if (rv == SAR_OK) rv = ReadContainerRecord(ctx.token_id(), ctx.app_id(), ctx.index(), &placed);
  if (rv != SAR_OK) return rv;

  if (plan.start_phase != 0) PostProgress(plan.start_phase);
  KeyPairFiles trial = files;
  trial.public_id = TrialKeyFileId(ctx.app_id(), ctx.index(), false);
  trial.private_id = TrialKeyFileId(ctx.app_id(), ctx.index(), true);
  // The trial files go before the pair is replaced, so that they take no
  // room from it; without a trial they are only what an import killed
  // during its trial left.
  rv = plan.try_first ? fill(trial) : SAR_OK;
  DeleteBoth(trial);
  if (rv != SAR_OK) return rv;  // refused before the container's pair was touched
  rv = UnnamePair(ctx, plan.sign, &placed);
  if (rv != SAR_OK) return rv;  // the record still names the old pair, whose files are untouched
  rv = fill(files);
  if (rv == SAR_OK) {
    rv = SetContainerKeySlots(ctx.token_id(), ctx.app_id(), ctx.index(), plan.sign, static_cast<uint16_t>(files.public_id),
                              static_cast<uint16_t>(files.private_id), 0, plan.key_type);
  }
  if (rv != SAR_OK) {
    DeleteBoth(files);
    return rv;
  }
  if (plan.done_phase != 0) PostProgress(plan.done_phase);
  return SAR_OK;
}

}  // namespace skf
