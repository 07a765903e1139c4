#loc = loc(unknown)
module @jit_pair attributes {mhlo.num_partitions = 1 : i32} {
  func.func public @main(%V: tensor<f32> loc("V"), %u: tensor<f32> loc("u")) -> (tensor<f32> {jax.result_info = "result"}) {
    %0:2 = call @swap(%V, %u) : (tensor<f32>, tensor<f32>) -> (tensor<f32>, tensor<f32>) loc(#loc)
    %a, %b = func.call @swap(%0#0, %0#1) : (tensor<f32>, tensor<f32>) -> (tensor<f32>, tensor<f32>)
    %1 = stablehlo.divide %a, %b {result_accuracy = #stablehlo.result_accuracy<mode = #stablehlo.result_accuracy_mode<DEFAULT>>} : tensor<f32>
    %2 = stablehlo.exponential %1 {result_accuracy = #stablehlo.result_accuracy<atol = 0.000000e+00, rtol = 0.000000e+00, ulps = 0, mode = #stablehlo.result_accuracy_mode<DEFAULT>>} : tensor<f32>
    return %2 : tensor<f32> loc(#loc)
  } loc(#loc)
  func.func private @swap(%arg0: tensor<f32>, %arg1: tensor<f32>) -> (tensor<f32>, tensor<f32>) {
    return %arg1, %arg0 : tensor<f32>, tensor<f32>
  }
} loc(#loc)
