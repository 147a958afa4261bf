#pragma once
// Stored sequence and picture parameter sets of the decoder (Baseline syntax).
#include <array>
#include <cstdint>
#include <vector>

namespace vq {

struct H264SeqParameterSet {
    int32_t valid = 0;
    int32_t profile_idc = 0;
    int32_t level_idc = 0;
    int32_t log2_max_frame_num_minus4 = 0;
    int32_t pic_order_cnt_type = 0;
    int32_t num_ref_frames = 0;
    int32_t pic_width_in_mbs_minus1 = 0;
    int32_t pic_height_in_map_units_minus1 = 0;
    int32_t frame_mbs_only_flag = 0;
    int32_t delta_pic_order_always_zero_flag = 0;
    int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::array<int32_t, 255> offset_for_ref_frame{};
    int32_t offset_for_non_ref_pic = 0;
    int32_t dpbFrames = 0;
    int32_t MaxFrameNum = 0;
    int32_t MaxPicOrderCntLsb = 0;
    uint8_t gaps_in_frame_num_value_allowed_flag = 0;
};

struct H264PicParameterSet {
    int32_t valid = 0;
    int32_t seq_parameter_set_id = 0;
    int32_t num_ref_idx_l0_active_minus1 = 0;
    int32_t num_ref_idx_l1_active_minus1 = 0;
    int32_t lastFirstMb = 0;
    int32_t entropy_coding_mode_flag = 0;
    int32_t redundant_pic_cnt_present_flag = 0;
    int32_t pic_init_qp_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    int32_t deblocking_filter_control_present_flag = 0;
    int32_t constrained_intra_pred_flag = 0;
    int32_t pic_order_present_flag = 0;
    int32_t num_slice_groups_minus1 = 0;
    int32_t slice_group_map_type = 0;
    std::array<int32_t, 8> run_length_minus1{};
    std::array<int32_t, 8> top_left{};
    std::array<int32_t, 8> bottom_right{};
    int32_t slice_group_change_direction_flag = 0;
    int32_t slice_group_change_rate_minus1 = 0;
    int32_t pic_size_in_map_units_minus1 = 0;
    std::vector<uint8_t> slice_group_id;
};

} // namespace vq
