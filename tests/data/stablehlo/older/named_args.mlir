module @jit_func_for_ir {
  func.func public @main(%arg0: tensor<f32> {jax.arg_info = "V", mhlo.sharding = "{replicated}"}, %arg1: tensor<f32> {jax.arg_info = "V_rest", mhlo.sharding = "{replicated}"}) -> (tensor<f32> {jax.result_info = ""}) {
    %0 = stablehlo.subtract %arg0, %arg1 : tensor<f32>
    %1 = stablehlo.constant dense<4.200000e+01> : tensor<f32>
    %2 = stablehlo.multiply %1, %0 : tensor<f32>
    %3 = stablehlo.add %2, %arg1 : tensor<f32>
    return %3 : tensor<f32>
  }
}
