// The skf: URI grammar of the provider: what each attribute selects, the
// defaults, percent-decoding, and the mistakes that must be refused before
// anything reaches a token.
#include <gtest/gtest.h>

#include "uri.h"

namespace {

using vexaskf::ObjectSelect;
using vexaskf::PairSelect;
using By = skfclient::DeviceSelector::By;

// Feeds text to ParseSkfUri and checks either the selection it returns or the reason it gives for
// returning none. One test goes the other way, printing a URI with SkfUriOf and parsing it back.
// No token or library is involved, so these tests need no set-up and no order.
TEST(SkfUri, FullUriSelectsOneObject) {
  std::string why;
  auto uri = vexaskf::ParseSkfUri(
      "skf:device=USBKEY%20%20QRVL01;application=WORK;container=signing;pair=enc;object=private?pin-source=file:/p",
      &why);
  ASSERT_TRUE(uri) << why;
  ASSERT_TRUE(uri->device);
  EXPECT_EQ(uri->device->by, By::kName);
  EXPECT_EQ(uri->device->value, "USBKEY  QRVL01");
  EXPECT_EQ(uri->application, "WORK");
  EXPECT_EQ(uri->container, "signing");
  EXPECT_EQ(uri->pair, PairSelect::kEnc);
  EXPECT_EQ(uri->object, ObjectSelect::kPrivate);
  EXPECT_EQ(uri->pin_source, "file:/p");
  EXPECT_FALSE(uri->pin_value);
  EXPECT_TRUE(uri->NamesContainer());
}

TEST(SkfUri, Defaults) {
  struct Case {
    const char *text;
    PairSelect pair;
    bool names_container;
  };
  // With no pair given, the default depends on the container: both pairs when none is named, the
  // signature pair when one is. An explicit pair=enc overrides it. The scheme is matched without
  // regard to case.
  const Case cases[] = {
      {"skf:", PairSelect::kBoth, false},  // everything on every token
      {"SKF:application=A", PairSelect::kBoth, false},
      {"skf:number=769;application=A;container=c", PairSelect::kSign, true},  // a container: its signature pair
      {"skf:label=my%3Btoken;application=A;container=c;pair=enc", PairSelect::kEnc, true},
  };
  for (const Case &c : cases) {
    std::string why;
    auto uri = vexaskf::ParseSkfUri(c.text, &why);
    ASSERT_TRUE(uri) << c.text << ": " << why;
    EXPECT_EQ(uri->pair, c.pair) << c.text;
    EXPECT_EQ(uri->object, ObjectSelect::kAll) << c.text;
    EXPECT_EQ(uri->NamesContainer(), c.names_container) << c.text;
  }
  std::string why;
  // %3B is a semicolon, which would end the attribute if it were written plainly. Decoding must
  // therefore come after the split into attributes.
  EXPECT_EQ(vexaskf::ParseSkfUri("skf:label=my%3Btoken", &why)->device->value, "my;token");
  EXPECT_EQ(vexaskf::ParseSkfUri("skf:serial=01AB", &why)->device->by, By::kSerial);
}

TEST(SkfUri, MistakesAreRefusedWithTheirReason) {
  struct Case {
    const char *text;
    const char *why;
  };
  // The two percent cases differ: USBKEY%2 ends in the middle of an escape, while %G0 has a
  // character that is no hex digit.
  const Case cases[] = {
      {"pkcs11:token=x", "not an skf: URI"},
      {"skf:colour=blue", "unknown attribute \"colour\""},
      {"skf:device=a;number=769", "named twice"},
      {"skf:application=A;application=B", "given twice"},
      {"skf:pair=both", "pair=sign or pair=enc"},
      {"skf:object=secret", "object=private, public or cert"},
      {"skf:device=USBKEY%2", "malformed percent escape"},
      {"skf:device=%G0", "malformed percent escape"},
      {"skf:justaword", "not an attribute=value pair"},
      {"skf:?pin=1234", "unknown query attribute \"pin\""},
      {"skf:?pin-value=1&pin-source=env:P", "not both"},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_FALSE(vexaskf::ParseSkfUri(c.text, &why)) << c.text;
    // Only a part of the message is compared, so its wording may grow around the phrase listed in
    // the table.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
}

TEST(SkfUri, PrintedUriParsesBackToTheSameObject) {
  // The device arrives as a finished attribute with its value already encoded, while the
  // application and container are passed raw. Their semicolon, equals sign and question mark are
  // all separators in the grammar, so the values survive only if SkfUriOf escapes them.
  const std::string printed = vexaskf::SkfUriOf("device=" + vexaskf::PercentEncode("USBKEY  QRVL01"), "MY APP;1",
                                                "c=1?", false, ObjectSelect::kCert);
  std::string why;
  auto uri = vexaskf::ParseSkfUri(printed, &why);
  ASSERT_TRUE(uri) << printed << ": " << why;
  EXPECT_EQ(uri->device->value, "USBKEY  QRVL01");
  EXPECT_EQ(uri->application, "MY APP;1");
  EXPECT_EQ(uri->container, "c=1?");
  // The false passed above picks the encryption pair. It differs from the signature pair a named
  // container gets by default, so this also proves that the pair was printed.
  EXPECT_EQ(uri->pair, PairSelect::kEnc);
  EXPECT_EQ(uri->object, ObjectSelect::kCert);
}

}  // namespace
