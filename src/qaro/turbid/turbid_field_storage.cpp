/*
 * Guards the field table against outdated tokens and outdated fields. A lookup by token goes
 * through resolve, which compares the token with the stored one and then resolves its state as
 * well. After domains or states change, prune_incompatible_turbid_fields removes the fields that
 * no longer match, using a stricter comparison of the whole state token.
 */
#include "turbid/turbid_field_storage.hpp"

#include <stdexcept>

#include "turbid/turbid_state_validation.hpp"

namespace qaro::backend {

using turbid::TurbidStateToken;

namespace {

bool domain_is_resident(const TurbidDomainStorage& domains, uint64_t domain_id) {
    return domains.key_by_domain_id.count(domain_id) != 0;
}

// The order matters: both domain ids are found in the table before resident() is called, and the
// state is looked up before its token is compared.
bool field_still_compatible(const OwnedTurbidField& field, const TurbidDomainStorage& domains,
                            const TurbidStateStorage& states) {
    const TurbidFieldToken& token = field.token;
    if (!domain_is_resident(domains, token.domain_id)) return false;
    const auto found = states.states.find(token.state_token.state_id);
    if (found == states.states.end()) return false;
    const OwnedTurbidState& state = found->second;
    if (!domain_is_resident(domains, state.domain_id)) return false;
    // Same state id, then the other eleven fields of the token.
    if (state.token.state_id != token.state_token.state_id || state.token != token.state_token) return false;
    return turbid_state_fits_resident(state, domains.resident(state.domain_id));
}

}  // namespace

bool same_field_state_identity(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision &&
           a.state_revision == b.state_revision;
}

bool operator==(const TurbidFieldChannels& a, const TurbidFieldChannels& b) {
    return a.source == b.source && a.direct == b.direct && a.diffuse == b.diffuse;
}

TurbidFieldSourceKind parse_turbid_field_source_kind(const std::string& text) {
    if (text == "source") return TurbidFieldSourceKind::source;
    if (text == "direct") return TurbidFieldSourceKind::direct;
    if (text == "diffuse") return TurbidFieldSourceKind::diffuse;
    throw std::invalid_argument("unknown Turbid field source kind: " + text);
}

void throw_stale_turbid_field_token() {
    throw std::invalid_argument("Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

const OwnedTurbidField& TurbidFieldStorage::resolve(const TurbidFieldToken& token, const TurbidDomainStorage& domains,
                                                    const TurbidStateStorage& states) const {
    // Zero is the default of these ids and of the revision, so a token that was never filled in is
    // refused before the search.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) throw_stale_turbid_field_token();
    const auto found = fields.find(token.field_id);
    if (found == fields.end()) throw_stale_turbid_field_token();
    const OwnedTurbidField& field = found->second;
    const TurbidFieldToken& stored = field.token;
    // A rebuild keeps the field id and raises the revision, so a token from before the rebuild
    // finds the field but fails here. Tokens that differ only in stage, workflow revision or the
    // state token's domain id pass this comparison.
    if (stored.field_id != token.field_id || stored.domain_id != token.domain_id ||
        stored.field_revision != token.field_revision || !same_field_state_identity(stored.state_token, token.state_token))
        throw_stale_turbid_field_token();
    // The state is resolved with the caller's token, not the stored one, and must belong to the
    // domain the field token names.
    const OwnedTurbidState& state = states.resolve(token.state_token, domains);
    if (state.domain_id != token.domain_id) throw_stale_turbid_field_token();
    return field;
}

void prune_incompatible_turbid_fields(TurbidFieldStorage& storage, const TurbidDomainStorage& domains,
                                      const TurbidStateStorage& states) {
    for (auto it = storage.fields.begin(); it != storage.fields.end();) {
        if (field_still_compatible(it->second, domains, states)) {
            ++it;
            continue;
        }
        // The index entry goes first, while the field's domain id can still be read; left behind,
        // it would name an erased field.
        const auto index = storage.by_domain.find(it->second.token.domain_id);
        if (index != storage.by_domain.end()) storage.by_domain.erase(index);
        // erase returns the next element, so the loop advances without touching the invalidated
        // iterator.
        it = storage.fields.erase(it);
    }
}

}  // namespace qaro::backend
