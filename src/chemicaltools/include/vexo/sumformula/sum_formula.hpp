#pragma once
// Sum formulas: formula text -> ordered list of (symbol, count) plus an optional charge.
// Symbols are plain text here; resolving them to elements is the caller's business.

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace vexo::sumformula {

struct SymbolCount {
    std::string symbol;
    double count = 1.0;
};

enum SumFormulaNotation : unsigned { ChemicalFormula = 1, SingleLetterCode = 2, NamedGroups = 3 };

/// Charge value that means "the text gave no charge".
constexpr int kNoCharge = -128;

class ISumFormula {
public:
    /// Canonical text: "symbol count " per entry, then "^<|charge|><sign>" when a charge was given.
    virtual const std::string& getFormula() const = 0;
    virtual ~ISumFormula() = default;
};

class CSumFormula : public virtual ISumFormula {
public:
    /// Parses at once; never fails on bad text (the composition is then empty or the
    /// offending characters are skipped).
    CSumFormula(std::string text, unsigned notation);
    ~CSumFormula() override;

    const std::string& getFormula() const override;
    /// The composition, ordered C, H, then by symbol bytes; no empty symbols, no duplicates.
    const std::vector<SymbolCount>& getSymbolCounts() const;
    /// The net charge, or kNoCharge.
    int getCharge() const;

    class CSumFormulaImplementation;

private:
    boost::shared_ptr<CSumFormulaImplementation> impl_;
};

// ---------------------------------------------------------------------------------------
// Scan: one predicate call per regular-expression match

class ICopyPred {
public:
    virtual bool operator()(const boost::smatch& match) = 0;
    virtual ~ICopyPred() = default;
};

/// Shares one real predicate between all copies (the scan takes it by value).
class CopyPredicate : public ICopyPred {
public:
    explicit CopyPredicate(boost::shared_ptr<ICopyPred> predicate) : predicate_(std::move(predicate)) {}
    bool operator()(const boost::smatch& match) override { return (*predicate_)(match); }

private:
    boost::shared_ptr<ICopyPred> predicate_;
};

class CopyPredChemicalFormula : public ICopyPred {
public:
    explicit CopyPredChemicalFormula(std::vector<SymbolCount>& out) : out_(out), buffer_(50) {}
    bool operator()(const boost::smatch& match) override;

private:
    std::vector<SymbolCount>& out_;
    std::vector<std::string> buffer_;
};

/// Predicate of the single-letter-code and the named-group notations.
class CopyPredSingleLetterCode : public ICopyPred {
public:
    explicit CopyPredSingleLetterCode(std::vector<SymbolCount>& out) : out_(out) {}
    bool operator()(const boost::smatch& match) override;

private:
    std::vector<SymbolCount>& out_;
};

/// Appends the raw token list of a formula text (blanks already removed): entries with
/// empty symbols for characters that form no token, bracket entries and "#z" charges.
/// Does nothing for a notation other than 1, 2 or 3.
void scanSumFormula(const std::string& text, unsigned notation, std::vector<SymbolCount>& out);

/// Value of a charge text such as "^2+" (2) or "^2-" (-2).
double chargeValue(const std::string& chargeText);

}  // namespace vexo::sumformula
