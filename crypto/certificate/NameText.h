#pragma once
// Texts of a certificate Name: one "key=value" component per attribute, RDN after RDN in stored
// order. Built from the attribute list itself, so a value holding "/" stays one component.
#include <openssl/x509.h>

#include <string>
#include <vector>

struct NameComponent {
  std::string key;    // "CN", "C", "L", "ST", "O", "OU", "emailAddress" or the dotted OID
  std::string value;  // the value as text, trailing zero characters removed
};

std::vector<NameComponent> nameComponents(const X509_NAME* name);

// "/key=value" for every component.
std::string nameText(const std::vector<NameComponent>& components);

// The first component whose "key=value" contains "CN=", with every "CN=" removed; empty if none.
std::string commonNameOf(const std::vector<NameComponent>& components);

// "key=value" lines joined by a line feed (no line feed after the last).
std::string subjectDnLines(const std::vector<NameComponent>& components);

// "key = value" lines, each followed by a line feed.
std::string issuerDnLines(const std::vector<NameComponent>& components);
