"""Writes the separation tool's test models into the folder given as the only argument.

Each graph has the exact tensor names and shapes the tool speaks, and does something simple enough
that a test can say what must come out:
  mel_roformer.onnx        mask 0.5 + 0i for every bin, so the vocals are half the song
  htdemucs.onnx            time branch: a quarter of the mix per stem; spectral branch: zero
  htdemucs_6s.onnx         the same with six stems, a sixth each
  htdemucs_spectral.onnx   four stems through the spectral branch only: a quarter of "spec" each
  htdemucs_one_output.onnx only the time branch
  htdemucs_wrong_input.onnx "mix" is called "audio"
  roformer_small_mask.onnx a one-value mask
  two_outputs.onnx         x [3] -> "zeta" = 2x, then "alpha" = x + 1 (not in name order)
  int64_output.onnx        x [3] -> x cast to int64
"""
import sys

import onnx
from onnx import TensorProto, helper

OPSET = [helper.make_opsetid("", 17)]
FLOAT = TensorProto.FLOAT


def tensor(name, shape, kind=FLOAT):
    return helper.make_tensor_value_info(name, kind, shape)


def const(name, values, dims=None, kind=FLOAT):
    dims = [len(values)] if dims is None else dims
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_v", kind, dims, values))


def save(folder, file, nodes, inputs, outputs):
    graph = helper.make_graph(nodes, file, inputs, outputs)
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, f"{folder}/{file}")


def roformer(folder, file="mel_roformer.onnx", small=False):
    shape = [1, 2050, 801, 2]
    if small:
        nodes = [helper.make_node("ReduceSum", ["stft"], ["mask"], keepdims=0)]
        out = tensor("mask", [])
    else:
        nodes = [
            helper.make_node("Shape", ["stft"], ["shape"]),
            const("half", [0.5, 0.0]),
            helper.make_node("Expand", ["half", "shape"], ["mask"]),
        ]
        out = tensor("mask", shape)
    save(folder, file, nodes, [tensor("stft", shape)], [out])


def demucs(folder, file, stems, spectral=False, outputs=2, mix_name="mix"):
    samples, spec = [1, 2, 343980], [1, 4, 2048, 336]
    time_gain, spec_gain = (0.0, 1.0 / stems) if spectral else (1.0 / stems, 0.0)
    nodes = [
        const("time_gain", [time_gain], []),
        const("spec_gain", [spec_gain], []),
        helper.make_node("Mul", [mix_name, "time_gain"], ["mix_part"]),
        helper.make_node("Mul", ["spec", "spec_gain"], ["spec_part"]),
        const("axis", [1], [1], TensorProto.INT64),
        helper.make_node("Unsqueeze", ["mix_part", "axis"], ["mix_one"]),
        helper.make_node("Unsqueeze", ["spec_part", "axis"], ["spec_one"]),
        const("time_shape", [1, stems, 2, 343980], [4], TensorProto.INT64),
        const("spec_shape", [1, stems, 4, 2048, 336], [5], TensorProto.INT64),
        helper.make_node("Expand", ["mix_one", "time_shape"], ["time"]),
        helper.make_node("Expand", ["spec_one", "spec_shape"], ["spectral"]),
    ]
    outs = [tensor("spectral", [1, stems, 4, 2048, 336]), tensor("time", [1, stems, 2, 343980])]
    if outputs == 1:
        outs = outs[1:]
    save(folder, file, nodes, [tensor(mix_name, samples), tensor("spec", spec)], outs)


def two_outputs(folder):
    nodes = [
        const("two", [2.0], []),
        const("one", [1.0], []),
        helper.make_node("Mul", ["x", "two"], ["zeta"]),
        helper.make_node("Add", ["x", "one"], ["alpha"]),
    ]
    save(folder, "two_outputs.onnx", nodes, [tensor("x", [3])], [tensor("zeta", [3]), tensor("alpha", [3])])


def int64_output(folder):
    nodes = [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT64)]
    save(folder, "int64_output.onnx", nodes, [tensor("x", [3])], [tensor("y", [3], TensorProto.INT64)])


def main(folder):
    roformer(folder)
    roformer(folder, "roformer_small_mask.onnx", small=True)
    demucs(folder, "htdemucs.onnx", 4)
    demucs(folder, "htdemucs_6s.onnx", 6)
    demucs(folder, "htdemucs_spectral.onnx", 4, spectral=True)
    demucs(folder, "htdemucs_one_output.onnx", 4, outputs=1)
    demucs(folder, "htdemucs_wrong_input.onnx", 4, mix_name="audio")
    two_outputs(folder)
    int64_output(folder)


if __name__ == "__main__":
    main(sys.argv[1])
