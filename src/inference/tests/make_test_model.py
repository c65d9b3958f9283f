"""Writes a tiny ONNX graph with the input and output names of the local
embedding or rerank model, whose outputs are easy to predict from the ids:
column 0 of each position's row is its token id, column 1 is 1, column 2 is
its token type id (when the graph takes one), column 3 of an embedding is 1
at every position, padding included, the rest 0. So a dense vector holds the
sum of the ids, their count, the sum of the type ids and, less the count, the
padded length of its batch.

  embed:  dense_vecs [batch, dim] = masked sum over positions,
          sparse_vecs [batch, seq], colbert_vecs [batch, seq, dim]
  rerank: logits [batch, 1] = masked sum of token ids

Run with Debian's /usr/bin/python3 (python3-onnx)."""

import argparse

import onnx
from onnx import TensorProto, external_data_helper, helper, numpy_helper
import numpy as np


def build(kind, dim, vocab, token_types):
    width = dim if kind == "embed" else 3
    table = np.zeros((vocab, width), dtype=np.float32)
    table[:, 0] = np.arange(vocab, dtype=np.float32)
    if width > 1:
        table[:, 1] = 1.0
    if width > 3:
        table[:, 3] = 1.0
    padding_column = np.zeros((1, 1, width), dtype=np.float32)
    if width > 3:
        padding_column[0, 0, 3] = 1.0
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
             numpy_helper.from_array(padding_column, "padding_column")]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0)]
    rows = "rows"
    if token_types:
        types = np.zeros((2, width), dtype=np.float32)
        if width > 2:
            types[1, 2] = 1.0
        inits.append(numpy_helper.from_array(types, "type_table"))
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"]))
        nodes += [helper.make_node("Gather", ["type_table", "token_type_ids"], ["type_rows"], axis=0),
                  helper.make_node("Add", ["rows", "type_rows"], ["typed_rows"])]
        rows = "typed_rows"
    nodes += [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
              helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask_3d"]),
              helper.make_node("Add", ["mask_3d", "padding_column"], ["weights"]),
              helper.make_node("Mul", [rows, "weights"], ["masked"])]
    if kind == "embed":
        nodes += [helper.make_node("ReduceSum", ["masked", "axis1"], ["dense_vecs"], keepdims=0),
                  helper.make_node("ReduceSum", ["masked", "axis2"], ["sparse_vecs"], keepdims=0),
                  helper.make_node("Identity", ["masked"], ["colbert_vecs"])]
        outputs = [helper.make_tensor_value_info("dense_vecs", TensorProto.FLOAT, ["batch", dim]),
                   helper.make_tensor_value_info("sparse_vecs", TensorProto.FLOAT, ["batch", "seq"]),
                   helper.make_tensor_value_info("colbert_vecs", TensorProto.FLOAT, ["batch", "seq", dim])]
    else:
        inits.append(numpy_helper.from_array(np.array([[1.0], [0.0], [0.0]], dtype=np.float32), "pick"))
        nodes += [helper.make_node("ReduceSum", ["masked", "axis1"], ["sums"], keepdims=0),
                  helper.make_node("MatMul", ["sums", "pick"], ["logits"])]
        outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])]
    graph = helper.make_graph(nodes, "tiny_" + kind, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--kind", choices=["embed", "rerank"], default="embed")
    parser.add_argument("--dim", type=int, default=1024)
    parser.add_argument("--vocab", type=int, default=64)
    parser.add_argument("--token-types", action="store_true")
    parser.add_argument("--external-data", help="file name of the external weights beside --out")
    args = parser.parse_args()
    model = build(args.kind, args.dim, args.vocab, args.token_types)
    if args.external_data:
        # Only the weight tables move out: shape inference needs the small
        # axis constants inline.
        for tensor in model.graph.initializer:
            if tensor.data_type == TensorProto.FLOAT:
                external_data_helper.set_external_data(tensor, args.external_data)
        onnx.save_model(model, args.out)
    else:
        onnx.save_model(model, args.out)


if __name__ == "__main__":
    main()
