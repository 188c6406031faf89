/*
 * Walks a module's instructions once and files the relevant ones in tables keyed by id, then joins
 * those tables into descriptor bindings. Entry points go straight to the output during the walk,
 * while bindings wait until its end, because a variable's decorations, pointer type, block struct
 * and array stride come from separate instructions. The walk checks each instruction's length
 * against the module, and record checks the operand count before reading operands, so a malformed
 * length ends the read with false. Instructions of other kinds are skipped by their word count.
 */
#include "vulkan/spirv_interface.hpp"

#include <unordered_map>
#include <unordered_set>

namespace qaro::vulkan {

namespace {

// SPIR-V opcodes, decorations and storage classes.
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpTypeRuntimeArray = 29;
constexpr uint32_t kOpTypeStruct = 30;
constexpr uint32_t kOpTypePointer = 32;
constexpr uint32_t kOpVariable = 59;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kOpMemberDecorate = 72;

constexpr uint32_t kDecorationBlock = 2;
constexpr uint32_t kDecorationBufferBlock = 3;
constexpr uint32_t kDecorationArrayStride = 6;
constexpr uint32_t kDecorationNonWritable = 24;
constexpr uint32_t kDecorationBinding = 33;
constexpr uint32_t kDecorationDescriptorSet = 34;

constexpr uint32_t kStorageUniform = 2;
constexpr uint32_t kStorageStorageBuffer = 12;

constexpr size_t kHeaderWords = 5;

// What the module says about one id, which may be a variable, a struct type or an array type.
// has_binding is kept apart from binding because 0 is a valid binding number.
struct Decorations {
    bool block = false;
    bool buffer_block = false;
    bool non_writable = false;
    bool has_binding = false;
    uint32_t binding = 0;
    uint32_t set = 0;
    uint32_t array_stride = 0;
};

struct Pointer {
    uint32_t storage_class = 0;
    uint32_t pointee = 0;
};

struct Variable {
    uint32_t id = 0;
    uint32_t pointer_type = 0;
    uint32_t storage_class = 0;
};

// Everything the interface is derived from, gathered in one pass.
struct ModuleTables {
    std::unordered_map<uint32_t, Decorations> decorations;
    // Member indices by struct id. A set counts a member once even if its decoration is repeated,
    // which matters because descriptor_binding compares the set's size with the number of members.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> non_writable_members;
    // Member type ids in declaration order, so back() is the member that may be a runtime array.
    std::unordered_map<uint32_t, std::vector<uint32_t>> struct_members;
    std::unordered_set<uint32_t> runtime_arrays;
    std::unordered_map<uint32_t, Pointer> pointers;
    std::vector<Variable> variables;
};

// A literal string starting at word `first` of an instruction of `count` words;
// false when it has no terminating zero inside the instruction.
bool literal_string(const uint32_t* instruction, uint32_t first, uint32_t count, std::string& out) {
    out.clear();
    for (uint32_t w = first; w < count; ++w) {
        for (int b = 0; b < 4; ++b) {
            // Characters are packed with the lowest byte first: the word 0x6E69616D yields 'm',
            // 'a', 'i', 'n', and a following zero word ends the name.
            const char c = static_cast<char>((instruction[w] >> (8 * b)) & 0xFFu);
            if (c == '\0') return true;
            out.push_back(c);
        }
    }
    return false;
}

void decorate(Decorations& d, uint32_t decoration, const uint32_t* literal, uint32_t literals) {
    if (decoration == kDecorationBlock) d.block = true;
    if (decoration == kDecorationBufferBlock) d.buffer_block = true;
    if (decoration == kDecorationNonWritable) d.non_writable = true;
    // Decorations without operands are done at this point. A Binding, DescriptorSet or ArrayStride
    // that lacks its literal is ignored, so literal[0] is not read beyond the instruction.
    if (literals == 0) return;
    if (decoration == kDecorationBinding) {
        d.has_binding = true;
        d.binding = literal[0];
    }
    if (decoration == kDecorationDescriptorSet) d.set = literal[0];
    if (decoration == kDecorationArrayStride) d.array_stride = literal[0];
}

// Files one instruction; false when its operands are too few.
bool record(const uint32_t* in, uint32_t opcode, uint32_t count, ModuleTables& t, SpirvInterface& out) {
    // in[0] holds the word count and opcode, so operands start at in[1] and each minimum count
    // includes that first word.
    switch (opcode) {
        case kOpEntryPoint: {
            if (count < 4) return false;
            SpirvEntryPoint entry;
            entry.execution_model = in[1];
            // The name starts at word 3, behind the execution model and the function id. The
            // interface ids that follow its terminator are not read.
            if (!literal_string(in, 3, count, entry.name)) return false;
            out.entry_points.push_back(entry);
            return true;
        }
        case kOpDecorate:
            if (count < 3) return false;
            decorate(t.decorations[in[1]], in[2], in + 3, count - 3);
            return true;
        case kOpMemberDecorate:
            if (count < 4) return false;
            if (in[3] == kDecorationNonWritable) t.non_writable_members[in[1]].insert(in[2]);
            return true;
        case kOpTypeStruct:
            if (count < 2) return false;
            // A struct without members still gets an entry, with an empty list. descriptor_binding
            // can thus tell it from an id that is no struct.
            t.struct_members[in[1]].assign(in + 2, in + count);
            return true;
        case kOpTypeRuntimeArray:
            if (count < 3) return false;
            t.runtime_arrays.insert(in[1]);
            return true;
        case kOpTypePointer:
            if (count < 4) return false;
            t.pointers[in[1]] = {in[2], in[3]};
            return true;
        case kOpVariable:
            if (count < 4) return false;
            // The instruction gives the result type before the result id, so the first two
            // operands change places to fit Variable.
            t.variables.push_back({in[2], in[1], in[3]});
            return true;
        default:
            return true;
    }
}

// Follows the variable to its pointer type, then to the pointee struct and that struct's
// decorations. If a link is absent, as for an acceleration structure or an image, the result keeps
// its set and binding but is no storage buffer, is not writable and has stride 0.
SpirvDescriptorBinding descriptor_binding(const Variable& v, const Decorations& d, const ModuleTables& t) {
    SpirvDescriptorBinding b;
    b.set = d.set;
    b.binding = d.binding;
    const auto pointer = t.pointers.find(v.pointer_type);
    if (pointer == t.pointers.end()) return b;
    const uint32_t block_type = pointer->second.pointee;
    const auto members = t.struct_members.find(block_type);
    const auto block = t.decorations.find(block_type);
    if (members == t.struct_members.end() || block == t.decorations.end()) return b;
    b.storage_buffer = (v.storage_class == kStorageStorageBuffer && block->second.block) ||
                       (v.storage_class == kStorageUniform && block->second.buffer_block);
    if (!b.storage_buffer) return b;
    const auto read_only = t.non_writable_members.find(block_type);
    const size_t read_only_members = read_only == t.non_writable_members.end() ? 0 : read_only->second.size();
    // One member left without NonWritable makes the block writable: 2 read-only members of 3 give
    // true, 3 of 3 give false. An empty block gives 0 < 0, hence false.
    b.writable = !d.non_writable && read_only_members < members->second.size();
    if (!members->second.empty() && t.runtime_arrays.count(members->second.back()) > 0) {
        const auto stride = t.decorations.find(members->second.back());
        b.runtime_array_stride = stride == t.decorations.end() ? 0 : stride->second.array_stride;
    }
    return b;
}

}  // namespace

// Clears out first. After a false return it may hold the entry points met so far, but no bindings,
// since those are added only after a complete walk.
bool read_spirv_interface(const std::vector<uint32_t>& words, SpirvInterface& out) {
    out = SpirvInterface{};
    if (words.size() < kHeaderWords) return false;
    ModuleTables tables;
    for (size_t i = kHeaderWords; i < words.size();) {
        // The high half is the length in words, the low half the opcode: 0x00040047 is an
        // OpDecorate (71) of 4 words, which leaves one literal.
        const uint32_t count = words[i] >> 16;
        const uint32_t opcode = words[i] & 0xFFFFu;
        // A zero count would keep the loop on the same word forever. Comparing with the words
        // left, rather than adding count to i, cannot overflow, and i is below the size here.
        if (count == 0 || count > words.size() - i) return false;
        if (!record(&words[i], opcode, count, tables, out)) return false;
        i += count;
    }
    for (const Variable& v : tables.variables) {
        const auto d = tables.decorations.find(v.id);
        // Variables without a Binding, such as shader inputs or push constants, are no descriptors
        // and are left out.
        if (d == tables.decorations.end() || !d->second.has_binding) continue;
        out.bindings.push_back(descriptor_binding(v, d->second, tables));
    }
    return true;
}

}  // namespace qaro::vulkan
